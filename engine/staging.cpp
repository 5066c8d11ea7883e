#include "engine/staging.hpp"

#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "engine/buffers.hpp"
#include "engine/copy_cause.hpp"
#include "engine/writer_pool.hpp"

namespace veldan::engine {

std::string copy_metadata(const Path& source, const Path& copy, const Path& target) {
    try {
        return copy_metadata(core::fs::existing_status(source), copy, target);
    } catch (const std::exception& error) {
        return "Metadados não preservados em " + target.filename().string() + ": " + error.what();
    }
}

std::string copy_metadata(const core::fs::Status& source, const Path& copy, const Path& target) {
    try {
        core::fs::set_times_and_mode(copy, source);
        return "";
    } catch (const std::exception& error) {
        return "Metadados não preservados em " + target.filename().string() + ": " + error.what();
    }
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

void remove_partials(StagedCopy& staged) noexcept {
    for (auto& partial : staged.partials) {
        try {
            partial.handle.close();
        } catch (const std::exception&) {
        }
        core::fs::remove_quietly(partial.part);
    }
    staged.partials.clear();
}

void BackupEngine::add_partial(StagedCopy& staged, const Path& root, const Path& target, const std::string& job_id,
                               bool read_now, bool large) {
    // The number keeps apart names that one disk takes as the same (letter case) or that the
    // shortening made alike; the job id keeps apart runs, and tells whose file it is.
    const std::string suffix = std::string(PARTIAL_MARK) + job_id + "-" + std::to_string(++partials_made_);
    const Path part = target.parent_path() / core::name_with_suffix(target.filename().string(), suffix);
    // Around the cache only what is written in whole blocks: switching a small file's writes back
    // to the cache would cost two more calls each time.
    core::fs::File handle =
        large ? core::fs::File::create_exclusive_direct(part) : core::fs::File::create_exclusive(part);
    PartialFile partial;
    partial.root = root;
    partial.target = target;
    partial.part = part;
    partial.read_now = read_now;
    partial.handle = std::move(handle);
    staged.partials.push_back(std::move(partial));
}

void BackupEngine::stage_partials(core::fs::File in, const Path& source, const SourceFile& item, StagedCopy& staged,
                                  const char* writer_name, const WaitPoint& wait,
                                  const std::function<void(std::uint64_t)>& on_block,
                                  const std::function<void(std::size_t partial, std::uint64_t)>& on_read_back,
                                  const std::function<void()>& source_read) {
    auto& partials = staged.partials;
    std::optional<WriterPool> pool;
    write_partials(std::move(in), source, item, staged, writer_name, wait, on_block, pool);
    if (source_read) source_read();

    // The read-backs of several folders run side by side, each on its writer's thread.
    if (pool && partials.size() > 1) {
        for (const auto& error : pool->run_each([&](std::size_t i) {
                 finish_partial(staged, partials[i], hashing_buffer(), nullptr, wait,
                                [&, i](std::uint64_t n) { on_read_back(i, n); });
             })) {
            if (error) std::rethrow_exception(error);
        }
    } else {
        // Alone, a read-back has the device's waits to hide behind its hashing.
        char* spare = partials.size() == 1 ? hashing_buffer() : nullptr;
        for (std::size_t i = 0; i < partials.size(); ++i) {
            finish_partial(staged, partials[i], copy_buffer(), spare, wait,
                           [&, i](std::uint64_t n) { on_read_back(i, n); });
        }
    }
}

void BackupEngine::write_partials(core::fs::File in, const Path& source, const SourceFile& item, StagedCopy& staged,
                                  const char* writer_name, const WaitPoint& wait,
                                  const std::function<void(std::uint64_t)>& on_block, std::optional<WriterPool>& pool) {
    auto& partials = staged.partials;
    core::Sha256 hash;
    char* buffer = copy_buffer();
    std::size_t n = 0;
    const std::function<void(std::size_t)> write_block = [&](std::size_t i) {
        PartialFile& partial = partials[i];
        if (partial.write_failure) return;
        try {
            partial.handle.write_all(buffer, n);
        } catch (const std::system_error&) {
            partial.write_failure = std::current_exception();
        }
    };
    // A file of several blocks is written by one thread per partial file while this one hashes
    // the same block and another reads the next one: the source is read from the device, which
    // reads nothing ahead by itself, and the copy then costs the slowest of the three, not their
    // sum. A file of one block has nothing to overlap and is written from here.
    std::optional<WriterPool> reader;
    char* next = nullptr;
    std::size_t fetched = 0;
    // A block the source does not give is the source's failure, whichever copy was being made.
    const auto read_source = [&](char* into) {
        try {
            return in.read(into, BLOCK_SIZE);
        } catch (const std::system_error& error) {
            throw SourceReadError(error.code(), error.what());
        }
    };
    const std::function<void(std::size_t)> fetch = [&](std::size_t) { fetched = read_source(next); };
    if (item.size > BLOCK_SIZE) {
        pool.emplace(partials.size(), writer_name);
        reader.emplace(1, "VELDAN-Leitura");
        next = hashing_buffer();
    }
    wait();
    n = read_source(buffer);
    while (n > 0) {
        if (pool) {
            wait();
            reader->start(fetch);
            pool->start(write_block);
            hash.update(buffer, n);
            const auto write_errors = pool->wait();
            const auto read_errors = reader->wait();
            for (const auto& error : write_errors) {
                if (error) std::rethrow_exception(error);
            }
            for (const auto& error : read_errors) {
                if (error) std::rethrow_exception(error);
            }
            on_block(n);
            std::swap(buffer, next);
            n = fetched;
        } else {
            for (std::size_t i = 0; i < partials.size(); ++i) write_block(i);
            hash.update(buffer, n);
            on_block(n);
            wait();
            n = read_source(buffer);
            in.read_ahead(READ_AHEAD);
        }
    }
    in.close();
    staged.digest = hash.hex_digest();
    // One status of the source after its read: whether it changed, and the times its copies get.
    staged.source = core::fs::existing_status(source);
    staged.source_unchanged = staged.source.size == item.size && staged.source.modified_ns == item.modified_ns;
}

void BackupEngine::finish_partial(const StagedCopy& staged, PartialFile& partial, char* buffer, char* spare,
                                  const WaitPoint& wait, const Progress& on_read_back) {
    if (!partial.write_failure) {
        try {
            partial.handle.sync();
            partial.handle.evict_cache();
        } catch (const std::system_error&) {
            partial.write_failure = std::current_exception();
        }
    }
    close_partial(partial);
    check_partial(staged, partial, buffer, spare, wait, on_read_back);
}

void close_partial(PartialFile& partial) noexcept {
    if (!partial.write_failure) {
        try {
            partial.size = partial.handle.status().size;
        } catch (const std::system_error&) {
            partial.write_failure = std::current_exception();
        }
    }
    try {
        partial.handle.close();
    } catch (const std::system_error&) {
        if (!partial.write_failure) partial.write_failure = std::current_exception();
    }
}

void BackupEngine::check_partial(const StagedCopy& staged, PartialFile& partial, char* buffer, char* spare,
                                 const WaitPoint& wait, const Progress& on_read_back) {
    // Nothing of a failed copy is published, so there is nothing to read back.
    if (partial.write_failure || !staged.source_unchanged) return;
    if (partial.read_now) {
        try {
            partial.readback = hash_with(partial.part, buffer, spare, on_read_back, true, wait);
        } catch (const core::BackupInputError&) {
            partial.readback_failure = std::current_exception();
        } catch (const std::system_error&) {
            partial.readback_failure = std::current_exception();
        }
    }
    partial.metadata_warning = copy_metadata(staged.source, partial.part, partial.target);
}

}  // namespace veldan::engine
