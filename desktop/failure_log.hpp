#pragma once
// What happens to an error that stops the program from starting: a block appended to
// logs/falhas_inicializacao.log in the data directory, and a message for the operator.
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace veldan::desktop {

inline constexpr const char* STARTUP_FAILURE_LOG = "logs/falhas_inicializacao.log";
inline constexpr const char* STARTUP_FAILURE_TITLE = "VELDAN — Erro de inicialização";

// The log's path, or nothing when any step of writing it failed. Every line ends in CR LF and
// the file only ever grows.
std::optional<std::filesystem::path> log_startup_failure(const std::filesystem::path& data_dir,
                                                         const std::exception& error);
// The same in the program's own data directory; nothing when even that cannot be found.
std::optional<std::filesystem::path> log_startup_failure(const std::exception& error);

// The text shown in the message dialog and on standard error.
std::string startup_failure_message(const std::exception& error, const std::optional<std::filesystem::path>& log);

// UTC with microseconds ("2024-05-01T12:00:00.250000+00:00"), the fraction left out when zero.
std::string log_timestamp(std::chrono::system_clock::time_point when);

}  // namespace veldan::desktop
