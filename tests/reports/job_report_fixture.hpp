#pragma once
// Job report documents for the client PDF tests: engine reports with verified, pending and
// failed copies, a job view, the colour text the PDF operators carry, and two files made with the
// same time stamps.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "reports/pdf.hpp"

namespace veldan::reports::testing {

using core::Json;

// Fixed zones written as POSIX rules, so no time-zone database is needed.
inline constexpr const char* SAO_PAULO = "<-03>3";
inline constexpr const char* TOKYO = "<+09>-9";

inline std::string hash_of(int n) {
    const std::string digits = std::to_string(n);
    return std::string(64 - digits.size(), 'a') + digits;
}

inline Json verified_copy(const std::string& hash) {
    return {{"status", "copiado / SHA-256 conferido"}, {"error", ""},        {"elapsed_ms", 3},
            {"verified_sha256", hash},                  {"pending_check", false}};
}

inline Json pending_copy() {
    return {{"status", "copiado / checagem pendente"}, {"error", ""},         {"elapsed_ms", 3},
            {"verified_sha256", ""},                    {"pending_check", true}};
}

inline Json failed_copy(const std::string& message) {
    return {{"status", "ERRO"}, {"error", message}, {"elapsed_ms", 3}, {"verified_sha256", ""}, {"pending_check", false}};
}

inline Json row(const std::string& relative, std::uint64_t size, const std::string& hash, Json destinations) {
    return {{"relative", relative}, {"size", size}, {"modified_ns", 1700000000123456789LL}, {"sha256", hash},
            {"destinations", std::move(destinations)}};
}

inline Json engine_report(const std::vector<std::string>& prepared, Json rows, const std::string& started = "",
                   const std::string& finished = "") {
    Json report{{"app", "VELDAN Zud Iriza"}, {"format_version", 1}, {"job_id", "00112233aabb"}};
    if (!started.empty()) report["started_at"] = started;
    report["finished_at"] = finished.empty() ? Json() : Json(finished);
    report["prepared_destinations"] = prepared;
    report["files"] = std::move(rows);
    return report;
}

// Every file verified in every root.
inline Json all_verified(const std::vector<std::string>& roots, int files, std::uint64_t size = 1536) {
    Json rows = Json::array();
    for (int i = 0; i < files; ++i) {
        Json destinations = Json::object();
        for (const std::string& root : roots) destinations[root] = verified_copy(hash_of(i));
        rows.push_back(row("DCIM/IMG_" + std::to_string(1000 + i) + ".JPG", size, hash_of(i), destinations));
    }
    return rows;
}

inline Json job_view(const std::string& state, int total_files = 0, std::uint64_t total_bytes = 0) {
    return {{"id", "0123456789ab"},
            {"created", "2025-01-05T16:00:00+00:00"},
            {"state", state},
            {"folder", "Casamento Ana & Leo"},
            {"mode", "master"},
            {"source", "/media/card/DCIM"},
            {"total_files", total_files},
            {"total_bytes", total_bytes},
            {"client", "Ana Souza"},
            {"operator", "João"}};
}

inline Json document(Json job, Json primary, Json secondary = Json::object()) {
    return {{"job", std::move(job)}, {"primary", std::move(primary)}, {"secondary", std::move(secondary)}};
}

inline std::string rgb(const Color& c) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f %.3f %.3f", c.r, c.g, c.b);
    return buffer;
}

// Two files made within one clock second, so that both carry the same time of generation. A
// build slowed down by sanitizers may never make both within one second; the files' creation
// stamps then say nothing and are blanked in both.
inline std::pair<std::string, std::string> made_together(const std::function<std::string()>& make_a,
                                                         const std::function<std::string()>& make_b) {
    std::pair<std::string, std::string> files;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The clock the files stamp themselves with: std::time reads a coarser one, which may
        // still show the old second when the files already show the next.
        const auto second = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
        const std::time_t start = second();
        files = {make_a(), make_b()};
        if (second() == start) return files;
    }
    const std::regex stamp(R"(/CreationDate \(D:\d{14}\))");
    const std::string blank = "/CreationDate (D:00000000000000)";
    return {std::regex_replace(files.first, stamp, blank), std::regex_replace(files.second, stamp, blank)};
}

}  // namespace veldan::reports::testing
