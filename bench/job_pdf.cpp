// What the client PDF of a large job costs in time and memory: a master job of FILES files (by
// default 100,000), its primary report and a distribution report to two more folders, with every
// copy verified. The rows are made up as they are read, the way a stored report hands them from
// disk, so that what is measured is the PDF alone:
//   file list    the merged, sorted list of files the report shows
//   held pages   the report laid out with every page kept, then turned into the file's bytes
//   streamed     the report written to a file as its pages are drawn
// Each step prints its time and how far it raised the process's resident memory above where it
// started.
//
//     veldan_pdf_bench [FILES] [DIR]
//
// DIR (default: the system's temporary folder) receives the streamed file, removed at the end.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "reports/pdf_report.hpp"

namespace {

namespace fs = std::filesystem;
using veldan::core::Json;
using Clock = std::chrono::steady_clock;
namespace reports = veldan::reports;

const std::string PRIMARY = "/srv/backup/Evento";
const std::vector<std::string> COPIES = {"/mnt/usb1/Evento", "/mnt/usb2/Evento"};

// A member of /proc/self/status in KiB.
long status_kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

// Runs `step` and prints its time and its peak above the memory the process held before it.
void measure(const char* name, const std::function<void()>& step) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    step();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = status_kib("VmHWM");
    std::printf("%-12s %7.2f s   peak +%6.1f MiB\n", name, seconds, (peak - before) / 1024.0);
}

std::string hash_of(std::size_t n) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%016zx", static_cast<std::size_t>(n * 0x9E3779B97F4A7C15ULL));
    return std::string(digits) + std::string(digits) + std::string(digits) + std::string(digits);
}

std::string relative_of(std::size_t n) {
    char name[64];
    std::snprintf(name, sizeof name, "DCIM/%03zuVELDN/IMG_%06zu.JPG", 100 + n / 1000, n);
    return name;
}

// `files` rows with a verified copy in each of `roots`, made as they are asked for.
veldan::core::Rows made_up_rows(std::size_t files, std::vector<std::string> roots) {
    return [files, roots = std::move(roots)](const veldan::core::RowVisitor& visit) {
        for (std::size_t n = 0; n < files; ++n) {
            const std::string hash = hash_of(n);
            Json destinations = Json::object();
            for (const std::string& root : roots) {
                destinations[root] = {{"status", "copiado / SHA-256 conferido"}, {"error", ""}, {"elapsed_ms", 2},
                                      {"verified_sha256", hash},                  {"pending_check", false}};
            }
            visit(Json{{"relative", relative_of(n)},
                       {"size", 4096 + n % 60000},
                       {"modified_ns", 1700000000123456789LL},
                       {"sha256", hash},
                       {"destinations", std::move(destinations)}});
        }
    };
}

Json head_of(const std::vector<std::string>& roots) {
    return {{"app", "VELDAN Zud Iriza"},
            {"format_version", 1},
            {"started_at", "2025-01-05T17:07:00+00:00"},
            {"finished_at", "2025-01-05T18:02:00+00:00"},
            {"state", "CONCLUÍDO E VERIFICADO"},
            {"prepared_destinations", roots},
            {"files", Json::array()}};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const Json job = {{"id", "0123456789ab"},      {"created", "2025-01-05T17:00:00+00:00"},
                      {"state", "VERIFIED"},       {"folder", "Evento"},
                      {"mode", "master"},          {"source", "/media/CARD"},
                      {"total_files", files},      {"total_bytes", files * 34000},
                      {"client", "Ana e Rui"},     {"operator", "Zé"}};
    const Json primary = head_of({PRIMARY});
    const Json secondary = head_of(COPIES);
    const std::vector<reports::EngineReport> engine_reports = {{&primary, made_up_rows(files, {PRIMARY})},
                                                              {&secondary, made_up_rows(files, COPIES)}};
    std::printf("%zu files, %zu copies each\n", files, COPIES.size() + 1);

    measure("file list", [&] { std::printf("(%zu entries) ", reports::file_entries(engine_reports).size()); });
    measure("held pages", [&] {
        reports::PDF pdf;
        reports::lay_out_job_report(pdf, job, engine_reports, "bench");
        const std::string bytes = pdf.bytes();
        std::printf("(%zu pages, %.1f MiB) ", pdf.pages.size(), bytes.size() / 1048576.0);
    });
    const fs::path file = dir / "veldan_pdf_bench.pdf";
    measure("streamed", [&] { reports::build_job_pdf(job, engine_reports, file, "bench"); });
    fs::remove(file);
    return 0;
}
