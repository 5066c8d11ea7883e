#pragma once
// Why a copy failed, found where the failure happened rather than read back from its message:
// the source gone or unreadable, a destination full or gone. Reports and events carry it as
// the `cause` of the copy, and the workflow words it for the operator with what to do.
#include <exception>
#include <filesystem>
#include <string_view>

#include "core/errors.hpp"

namespace veldan::engine {

inline constexpr std::string_view CAUSE_SOURCE_GONE = "source_gone";
inline constexpr std::string_view CAUSE_SOURCE_READ = "source_read";
inline constexpr std::string_view CAUSE_DESTINATION_FULL = "destination_full";
inline constexpr std::string_view CAUSE_DESTINATION_GONE = "destination_gone";

// A block of the source that could not be read while it was copied: a failure of the source,
// not of the folder the copy was going to. Its text is the system's, as before.
class SourceReadError : public core::IoError {
public:
    using core::IoError::IoError;
};

// A copy that another attempt cannot help: a different file, a folder or a link already where
// the copy goes, or a source that changed while it was read. The engine gives that copy up at
// once instead of trying it again.
class FinalCopyFailure : public core::BackupInputError {
public:
    using core::BackupInputError::BackupInputError;
};

// Whether `failure` is a FinalCopyFailure.
bool is_final(const std::exception_ptr& failure);

// Why reading the file `source` failed: gone when it can no longer be read at all (a card
// pulled out), unreadable otherwise.
std::string_view source_cause(const std::filesystem::path& source);

// The cause of `failure`, met copying the file `source` into the backup folder `root`; empty
// when nothing more than its message is known.
std::string_view copy_cause(const std::exception_ptr& failure, const std::filesystem::path& source,
                            const std::filesystem::path& root);

}  // namespace veldan::engine
