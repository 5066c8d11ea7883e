#include "devices/storage_health.hpp"

#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace veldan::devices {
namespace {

constexpr const char* REACHABLE = "Pasta acessível";
constexpr const char* UNREACHABLE = "Pasta inacessível ou não encontrada.";
constexpr const char* TOO_SMALL = "Espaço insuficiente para os dados selecionados.";
constexpr const char* NO_SPACE_FIGURE = "Não foi possível consultar o espaço livre desta pasta: ";
constexpr const char* UNWRITABLE = "Não é possível gravar nesta pasta: ";

struct Findings {
    bool exists = false;
    std::optional<std::uint64_t> free;
    std::string reason;
};

// The path as the operator will see it inspected: "~" expanded, no "." parts, no repeated or
// trailing separator.
std::string inspected_path(const std::string& text) {
    std::filesystem::path path = text;
    if (text == "~" || text.starts_with("~/")) {
        path = core::fs::home_directory() / text.substr(std::min<std::size_t>(2, text.size()));
    }
    std::string normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// The same free-space figure the job preview weighs the copy against.
Findings look_at(const std::string& path, std::uint64_t required_bytes) {
    Findings found;
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error)) {
        found.reason = UNREACHABLE;
        return found;
    }
    found.exists = true;
    try {
        found.free = core::fs::free_bytes(path);
    } catch (const std::system_error& failure) {
        found.reason = std::string(NO_SPACE_FIGURE) + core::io_reason(failure.code()) + ".";
        return found;
    }
    if (const int refusal = core::fs::write_refusal(path); refusal != 0) {
        found.reason = std::string(UNWRITABLE) + core::io_reason(std::error_code(refusal, std::generic_category())) + ".";
        return found;
    }
    if (required_bytes != 0 && *found.free < required_bytes) found.reason = TOO_SMALL;
    return found;
}

// Runs the look on a thread of its own: a stat on a dead network mount can block for minutes,
// and the thread is left to finish on its own while the caller moves on.
std::optional<Findings> look_within(const std::string& path, std::uint64_t required_bytes,
                                    std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Findings>>();
    std::future<Findings> result = promise->get_future();
    std::thread([promise, path, required_bytes] { promise->set_value(look_at(path, required_bytes)); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

}  // namespace

std::vector<core::Json> check_destinations(const std::vector<std::string>& paths, std::uint64_t required_bytes,
                                           std::chrono::milliseconds limit) {
    std::vector<core::Json> rows;
    for (const auto& given : paths) {
        const auto started = std::chrono::steady_clock::now();
        const std::string path = inspected_path(given);
        const Findings found = look_within(path, required_bytes, limit).value_or(Findings{false, {}, UNREACHABLE});
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        core::Json row = core::Json::object();
        row["path"] = path;
        row["exists"] = found.exists;
        row["writable"] = nullptr;
        row["free"] = found.free ? core::Json(*found.free) : core::Json(nullptr);
        row["latency_ms"] = std::round(elapsed.count() * 10.0) / 10.0;
        row["status"] = found.reason.empty() ? "OK" : "ERRO";
        row["detail"] = found.reason.empty() ? REACHABLE : found.reason;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace veldan::devices
