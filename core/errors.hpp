#pragma once
// Error kinds shared by every subsystem. Each carries a finished Portuguese message that is
// shown and stored unchanged.
//
// Platform I/O failures travel as std::system_error (or std::filesystem::filesystem_error)
// with the system's own text; wherever a message names the kind of an error, those are
// called IO_ERROR_KIND.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veldan::core {

inline constexpr std::string_view IO_ERROR_KIND = "OSError";
inline constexpr std::string_view CANCELLED_MESSAGE = "Operação cancelada pelo operador.";

class BackupInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BackupCancelled : public std::runtime_error {
public:
    BackupCancelled() : std::runtime_error(std::string(CANCELLED_MESSAGE)) {}
};

class ConflictError : public BackupInputError {
public:
    ConflictError(const std::string& message, nlohmann::ordered_json details)
        : BackupInputError(message), details_(std::move(details)) {}
    const nlohmann::ordered_json& details() const { return details_; }

private:
    nlohmann::ordered_json details_;
};

class EjectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SigningError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for the platform's I/O failures.
bool is_io_error(const std::exception& error);

// The name shown for an error's kind: our class names, IO_ERROR_KIND for platform I/O
// failures, and the unqualified type name for anything else.
std::string error_kind(const std::exception& error);

// Throws std::system_error for errno `code`, with the path after the system's text.
[[noreturn]] void throw_io(int code, const std::string& path);

}  // namespace veldan::core
