#include "desktop/failure_log.hpp"

#include <cstdio>
#include <ctime>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "desktop/page.hpp"
#include "engine/storage.hpp"

namespace veldan::desktop {

namespace {

std::string description(const std::exception& error) {
    std::string text = core::error_kind(error) + ": " + error.what() + "\n";
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        text += "Causa: " + description(cause);
    } catch (...) {
    }
    return text;
}

}  // namespace

std::string log_timestamp(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char buffer[48];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string text = buffer;
    if (micros != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        text += buffer;
    }
    return text + "+00:00";
}

std::optional<std::filesystem::path> log_startup_failure(const std::filesystem::path& data_dir,
                                                         const std::exception& error) {
    try {
        const std::filesystem::path path = data_dir / STARTUP_FAILURE_LOG;
        core::fs::make_directories(path.parent_path());
        const std::string block =
            "\n=== " + log_timestamp(std::chrono::system_clock::now()) + " ===\n" + description(error);
        const std::string text = replace_all(block, "\n", "\r\n");
        core::fs::File log = core::fs::File::open_append(path);
        log.write_all(text.data(), text.size());
        log.close();
        return path;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> log_startup_failure(const std::exception& error) {
    try {
        return log_startup_failure(engine::data_dir(), error);
    } catch (...) {
        return std::nullopt;
    }
}

std::string startup_failure_message(const std::exception& error, const std::optional<std::filesystem::path>& log) {
    return "Não foi possível iniciar o VELDAN Zud Iriza.\n\n" + core::error_kind(error) + ": " + error.what() +
           "\n\nLog: " + (log ? core::fs::native(*log) : std::string("não foi possível salvar o log"));
}

}  // namespace veldan::desktop
