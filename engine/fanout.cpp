#include <mutex>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "engine/copy_cause.hpp"
#include "engine/engine.hpp"
#include "engine/staging.hpp"

namespace veldan::engine {

std::map<std::string, CopyResult> BackupEngine::_copy_fanout(const Path& source, const std::vector<FanoutJob>& jobs,
                                                             const std::string& expected_hash, const SourceFile& item,
                                                             const std::string& job_id,
                                                             const std::map<std::string, Progress>& progress,
                                                             const std::map<std::string, bool>& readback,
                                                             bool rename_conflicts) {
    std::map<std::string, CopyResult> results;
    StagedCopy staged;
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
                add_partial(staged, job.root, prepared.target, job_id, readback.at(key), item.size >= BLOCK_SIZE);
            } catch (const core::BackupInputError&) {
                results[key] = failed_copy(std::current_exception(), source, job.root, job.target);
            } catch (const std::system_error&) {
                results[key] = failed_copy(std::current_exception(), source, job.root, job.target);
            }
        }
        if (staged.partials.empty()) return results;

        // The read-backs of several folders run side by side: each folder's progress hears of
        // them one at a time.
        std::mutex read_back;
        stage_partials(core::fs::File::open_read_from_device(source), source, item, staged, "VELDAN-Gravacao",
                       [this] { checkpoint(); },
                       [&](std::uint64_t n) {
                           for (const auto& partial : staged.partials) {
                               if (!partial.write_failure) progress.at(core::fs::native(partial.root))(n);
                           }
                       },
                       [&](std::size_t partial, std::uint64_t n) {
                           std::lock_guard lock(read_back);
                           progress.at(core::fs::native(staged.partials[partial].root))(n);
                       });
        settle_fanout(source, staged, expected_hash, item, results);
    } catch (...) {
        remove_partials(staged);
        throw;
    }
    remove_partials(staged);
    return results;
}

void BackupEngine::settle_fanout(const Path& source, StagedCopy& staged, const std::string& expected_hash,
                                 const SourceFile& item, std::map<std::string, CopyResult>& results) {
    std::string source_error;
    // A source that changed while it was read is read again by no other attempt.
    const bool source_changed = !staged.source_unchanged;
    if (source_changed) {
        source_error = std::string(SOURCE_CHANGED) + core::fs::native(source);
    } else if (staged.digest != expected_hash) {
        source_error = std::string(SOURCE_MISMATCH) + core::fs::native(source);
    }
    for (const auto& partial : staged.partials) {
        CopyResult& result = results[core::fs::native(partial.root)];
        result = {std::string(STATUS_ERROR), "", partial.target};
        if (partial.write_failure) {
            result.error = "Falha de gravação: " + failure_text(partial.write_failure);
            result.cause = copy_cause(partial.write_failure, source, partial.root);
            result.final = is_final(partial.write_failure);
        } else if (!source_error.empty()) {
            result.error = source_error;
            result.final = source_changed;
        } else {
            try {
                result.status = settle_partial(partial, expected_hash, item);
            } catch (const core::BackupInputError&) {
                result = failed_copy(std::current_exception(), source, partial.root, partial.target);
            } catch (const std::system_error&) {
                result = failed_copy(std::current_exception(), source, partial.root, partial.target);
            }
        }
    }
}

}  // namespace veldan::engine
