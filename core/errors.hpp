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
#include <system_error>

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

// A platform I/O failure told in the operator's words: what failed and where, the system's
// own text in parentheses. Still an I/O error for every caller that sorts errors by kind.
class IoError : public std::system_error {
public:
    IoError(std::error_code code, std::string message) : std::system_error(code), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Why a file operation failed, for the operator: a short Portuguese reason for the failures met
// on cards and disks with the system's text after it in parentheses ("sistema de arquivos
// somente leitura (Read-only file system)"); the system's text alone for any other code.
std::string io_reason(const std::error_code& code);

// "{doing}: {io_reason}", as an IoError: `doing` says what failed and where, in Portuguese.
[[noreturn]] void throw_io_failure(const std::error_code& code, const std::string& doing);

// Why a JSON text was refused, for the operator: where its syntax breaks ("JSON inválido na
// linha 3, coluna 14"), or what did not fit, the parser's detail in parentheses without its
// internal error code.
std::string json_reason(const nlohmann::ordered_json::exception& error);

// True for the platform's I/O failures.
bool is_io_error(const std::exception& error);

// The name shown for an error's kind: our class names, IO_ERROR_KIND for platform I/O
// failures, and the unqualified type name for anything else.
std::string error_kind(const std::exception& error);

// Throws std::system_error for errno `code`, with the path after the system's text.
[[noreturn]] void throw_io(int code, const std::string& path);

}  // namespace veldan::core
