#include <functional>
#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "engine/buffers.hpp"
#include "engine/engine.hpp"
#include "engine/writer_pool.hpp"

namespace veldan::engine {
namespace {

struct Writer {
    Path root;
    Path target;
    Path part;
    core::fs::File handle;
    std::string error;
};

std::string write_failure(const std::system_error& error) { return std::string("Falha de gravação: ") + error.what(); }

}  // namespace

std::map<std::string, CopyResult> BackupEngine::_copy_fanout(const Path& source, const std::vector<FanoutJob>& jobs,
                                                             const std::string& expected_hash, const SourceFile& item,
                                                             const std::string& job_id,
                                                             const std::map<std::string, Progress>& progress,
                                                             const std::map<std::string, bool>& readback,
                                                             bool rename_conflicts) {
    std::map<std::string, CopyResult> results;
    std::vector<Writer> writers;
    const auto clean_up = [&writers] {
        for (auto& writer : writers) {
            try {
                writer.handle.close();
            } catch (const std::exception&) {
            }
            core::fs::remove_quietly(writer.part);
        }
    };

    try {
        for (const auto& job : jobs) {
            const std::string key = core::fs::native(job.root);
            try {
                const PreparedTarget prepared =
                    _prepare_target(job.root, job.target, expected_hash, item, progress.at(key), rename_conflicts);
                if (prepared.status) {
                    results[key] = {*prepared.status, "", prepared.target};
                    continue;
                }
                const Path part = prepared.target.parent_path() /
                                  (prepared.target.filename().string() + ".veldan-partial-" + job_id);
                core::fs::File handle = core::fs::File::create_exclusive_direct(part);
                writers.push_back(Writer{job.root, prepared.target, part, std::move(handle), ""});
            } catch (const core::BackupInputError& error) {
                results[key] = {std::string(STATUS_ERROR), error.what(), job.target};
            } catch (const std::system_error& error) {
                results[key] = {std::string(STATUS_ERROR), error.what(), job.target};
            }
        }
        if (writers.empty()) return results;

        core::fs::File in = core::fs::File::open_read(source);
        core::Sha256 hash;
        char* buffer = copy_buffer();
        std::size_t n = 0;
        const std::function<void(std::size_t)> write_block = [&](std::size_t i) {
            Writer& writer = writers[i];
            if (!writer.error.empty()) return;
            try {
                writer.handle.write_all(buffer, n);
            } catch (const std::system_error& error) {
                writer.error = write_failure(error);
            }
        };
        WriterPool pool(writers.size(), "VELDAN-Gravacao");
        for (;;) {
            checkpoint();
            n = in.read(buffer, BLOCK_SIZE);
            if (n == 0) break;
            in.read_ahead(BLOCK_SIZE);
            // The writers copy the block out while this thread hashes it.
            pool.start(write_block);
            hash.update(buffer, n);
            pool.wait();
            for (const auto& writer : writers) {
                if (writer.error.empty()) progress.at(core::fs::native(writer.root))(n);
            }
        }
        in.close();

        std::string source_error;
        if (!_stat_matches(source, item)) {
            source_error = "A origem foi alterada durante a cópia: " + core::fs::native(source);
        } else if (hash.hex_digest() != expected_hash) {
            source_error = "A origem mudou ou houve erro na leitura: " + core::fs::native(source);
        }

        std::vector<CopyResult> finished(writers.size());
        const auto errors = pool.run_each([&](std::size_t i) {
            Writer& writer = writers[i];
            if (writer.error.empty()) {
                try {
                    writer.handle.sync();
                    writer.handle.evict_cache();
                } catch (const std::system_error& error) {
                    writer.error = write_failure(error);
                }
            }
            try {
                writer.handle.close();
            } catch (const std::system_error& error) {
                if (writer.error.empty()) writer.error = write_failure(error);
            }
            if (!writer.error.empty() || !source_error.empty()) {
                finished[i] = {std::string(STATUS_ERROR), writer.error.empty() ? source_error : writer.error,
                               writer.target};
                return;
            }
            try {
                const bool read_now = readback.at(core::fs::native(writer.root));
                finished[i] = {_finalize_part(source, writer.part, writer.target, expected_hash, item, read_now), "",
                               writer.target};
            } catch (const core::BackupInputError& error) {
                finished[i] = {std::string(STATUS_ERROR), error.what(), writer.target};
            } catch (const std::system_error& error) {
                finished[i] = {std::string(STATUS_ERROR), error.what(), writer.target};
            }
        });
        for (const auto& error : errors) {
            if (error) std::rethrow_exception(error);
        }
        for (std::size_t i = 0; i < writers.size(); ++i) results[core::fs::native(writers[i].root)] = finished[i];
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
    return results;
}

}  // namespace veldan::engine
