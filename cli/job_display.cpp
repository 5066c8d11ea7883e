#include "cli/job_display.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "core/text.hpp"
#include "reports/pdf_report.hpp"

namespace veldan::cli {

namespace {

constexpr std::size_t PHASE_BAR_WIDTH = 30;
constexpr std::size_t DESTINATION_BAR_WIDTH = 20;
constexpr std::size_t SHOWN_FILE_CHARS = 70;

std::string shorten(const std::string& text, std::size_t limit) {
    const auto points = core::to_code_points(text);
    if (points.size() <= limit) return text;
    std::u32string tail(points.end() - static_cast<std::ptrdiff_t>(limit - 1), points.end());
    return "…" + core::from_code_points(tail);
}

std::string percent_text(double percent) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%5.1f%%", percent);
    return buffer;
}

}  // namespace

std::string progress_bar(double fraction, std::size_t width) {
    const auto filled = static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width) + 0.5);
    std::string bar = "[";
    for (std::size_t i = 0; i < width; ++i) bar += i < filled ? "#" : "-";
    return bar + "]";
}

JobDisplay::JobDisplay(std::string job_id, bool terminal) : job_id_(std::move(job_id)), terminal_(terminal) {}

void JobDisplay::on_event(const std::string& job_id, const core::Json& event) {
    if (job_id != job_id_) return;
    const auto kind = event.value("kind", "");
    if (kind == "state") {
        print_line("[" + event.value("state", "") + "] " + event.value("stage", "") + " — " + event.value("detail", ""));
    } else if (kind == "file" && !terminal_) {
        print_line("  " + event.value("phase", "") + " " + std::to_string(event.value("index", 0)) + "/" +
                   std::to_string(event.value("total", 0)) + " " + event.value("path", ""));
    }
}

void JobDisplay::refresh(const core::Json& view) {
    if (!terminal_) return;
    const auto& progress = view["progress"];
    std::vector<std::string> lines;
    const double percent = progress.value("stage_percent", 0.0);
    lines.push_back(view.value("state", "") + " " + progress_bar(percent / 100, PHASE_BAR_WIDTH) + " " +
                    percent_text(percent) + "  " + reports::human(progress.value("speed_bps", core::Json(0))) + "/s");
    lines.push_back("  arquivo: " + shorten(progress.value("current_file", ""), SHOWN_FILE_CHARS));
    for (const auto& [root, entry] : progress.value("destinations", core::Json::object()).items()) {
        const auto done = entry.value("done", std::uint64_t{0});
        const auto total = entry.value("total", std::uint64_t{0});
        const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
        lines.push_back("  " + progress_bar(fraction, DESTINATION_BAR_WIDTH) + " " + reports::human(core::Json(done)) +
                        " de " + reports::human(core::Json(total)) + "  " + shorten(root, SHOWN_FILE_CHARS));
    }
    std::lock_guard guard(mutex_);
    erase_bars();
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    drawn_lines_ = lines.size();
}

void JobDisplay::close() {
    std::lock_guard guard(mutex_);
    erase_bars();
}

void JobDisplay::print_line(const std::string& line) {
    std::lock_guard guard(mutex_);
    erase_bars();
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void JobDisplay::erase_bars() {
    if (drawn_lines_ == 0) return;
    // Up to the first bar line, then clear to the end of the screen.
    std::printf("\x1b[%zuF\x1b[J", drawn_lines_);
    drawn_lines_ = 0;
}

}  // namespace veldan::cli
