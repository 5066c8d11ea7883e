#include "engine/copy_cause.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/fs.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/staging.hpp"

namespace veldan::engine {

namespace {

bool reachable(const std::filesystem::path& path, core::fs::Kind kind) {
    try {
        return core::fs::status(path).kind == kind;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

// A card pulled out may still answer for the names and sizes the system remembers; only a read
// from the device tells whether it is there. A file whose first block reads is on a card that
// is still in, with a fault further on.
std::string_view source_cause(const std::filesystem::path& source) {
    constexpr std::size_t PROBE = 4096;
    struct Aligned {
        void* block = std::aligned_alloc(PROBE, PROBE);
        ~Aligned() { std::free(block); }
    } buffer;
    try {
        if (buffer.block == nullptr) return CAUSE_SOURCE_READ;
        core::fs::File file = core::fs::File::open_read_from_device(source);
        file.read(buffer.block, PROBE);
        return CAUSE_SOURCE_READ;
    } catch (const std::system_error&) {
        return CAUSE_SOURCE_GONE;
    }
}

bool is_final(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FinalCopyFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string_view copy_cause(const std::exception_ptr& failure, const std::filesystem::path& source,
                            const std::filesystem::path& root) {
    try {
        std::rethrow_exception(failure);
    } catch (const SourceReadError&) {
        return source_cause(source);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_space_on_device || error.code().value() == EDQUOT) {
            return CAUSE_DESTINATION_FULL;
        }
    } catch (...) {
    }
    // The source opened for the copy, or a status taken of it, fails the same way once it is gone.
    if (source_cause(source) == CAUSE_SOURCE_GONE) return CAUSE_SOURCE_GONE;
    return reachable(root, core::fs::Kind::directory) ? std::string_view() : CAUSE_DESTINATION_GONE;
}

CopyResult failed_copy(const std::exception_ptr& failure, const Path& source, const Path& root, const Path& target) {
    return {std::string(STATUS_ERROR), failure_text(failure), target, std::string(copy_cause(failure, source, root)),
            is_final(failure)};
}

}  // namespace veldan::engine
