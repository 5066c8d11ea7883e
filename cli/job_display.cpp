#include "cli/job_display.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <optional>

#include "cli/terminal_text.hpp"
#include "reports/pdf_report.hpp"
#include "reports/wording.hpp"

namespace veldan::cli {

namespace {

using core::Json;

constexpr std::size_t PHASE_BAR_WIDTH = 30;
constexpr std::size_t DESTINATION_BAR_WIDTH = 20;
// Below this a bar tells nothing, and the text beside it keeps the room.
constexpr std::size_t MIN_BAR_WIDTH = 5;
// What a destination line keeps of the folder's name before its bar narrows.
constexpr std::size_t MIN_SHOWN_ROOT = 12;
constexpr std::string_view FILE_LABEL = "  arquivo: ";

// " 33,3%": the decimal comma the operator reads.
std::string percent_text(double percent) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%5.1f%%", percent);
    std::string text = buffer;
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// The cells of a bar given `room` columns for it and its brackets; 0 for no bar at all.
std::size_t bar_width(std::size_t room, std::size_t preferred) {
    if (room < MIN_BAR_WIDTH + 2) return 0;
    return std::min(preferred, room - 2);
}

std::size_t room_left(std::size_t width, std::size_t used) { return width > used ? width - used : 0; }

void write_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The phase, its bar and its pace: with the speed of the phase so far, the time the whole job
// still takes, the phases after this one included.
std::string phase_line(const Json& view, const Json& progress, std::size_t width) {
    const double percent = progress.value("stage_percent", 0.0);
    const std::string head = printable(reports::state_label(view.value("state", ""))) + " ";
    const auto speed = progress.value("speed_bps", std::uint64_t{0});
    const std::string pace = " " + percent_text(percent) + "  " + reports::human(static_cast<double>(speed)) + "/s";
    std::string tail = pace;
    const auto done = progress.value("bytes_done", std::uint64_t{0});
    const auto total = progress.value("bytes_total", std::uint64_t{0});
    const auto ahead = view.value("work_after_phase", std::uint64_t{0});
    if (speed > 0 && (total > done || ahead > 0)) {
        tail += "  " + time_left(static_cast<double>((total > done ? total - done : 0) + ahead), static_cast<double>(speed));
        if (ahead > 0) tail += " no total";
    }
    // A narrow terminal loses the time left whole rather than a piece of it.
    if (display_columns(head) + display_columns(tail) > width) tail = pace;
    const auto bar = bar_width(room_left(width, display_columns(head) + display_columns(tail)), PHASE_BAR_WIDTH);
    const std::string line = bar == 0 ? head + tail.substr(1) : head + progress_bar(percent / 100, bar) + tail;
    return fit_start(line, width);
}

std::string file_line(const Json& progress, std::size_t width) {
    const auto total = progress.value("file_total", std::uint64_t{0});
    const std::string label = total == 0 ? std::string(FILE_LABEL)
                                         : "  arquivo " + std::to_string(progress.value("file_index", std::uint64_t{0})) +
                                               " de " + std::to_string(total) + ": ";
    const auto shown = fit_end(progress.value("current_file", ""), room_left(width, display_columns(label)));
    return fit_start(label + printable(shown), width);
}

// The backup folders of a job all end in its folder name: when the whole path does not fit,
// the destination holding each is what tells them apart.
std::string shown_root(const std::string& root, const std::string& folder, std::size_t room) {
    if (display_columns(root) <= room) return printable(root);
    const std::string suffix = "/" + folder;
    const bool in_folder = !folder.empty() && root.size() > suffix.size() && root.ends_with(suffix);
    return printable(fit_end(in_folder ? root.substr(0, root.size() - suffix.size()) : root, room));
}

std::string destination_line(const std::string& root, const std::string& folder, const Json& entry,
                             std::optional<double> speed, std::size_t width) {
    const auto done = entry.value("done", std::uint64_t{0});
    const auto total = entry.value("total", std::uint64_t{0});
    const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
    std::string amounts = reports::human(Json(done)) + " de " + reports::human(Json(total));
    if (speed && *speed > 0) {
        amounts += "  " + reports::human(*speed) + "/s";
        if (done < total) amounts += "  " + time_left(static_cast<double>(total - done), *speed);
    }
    const std::size_t text = 2 + display_columns(amounts) + 2;
    const auto bar = bar_width(room_left(width, text + 1 + MIN_SHOWN_ROOT), DESTINATION_BAR_WIDTH);
    std::string line = "  ";
    if (bar > 0) line += progress_bar(fraction, bar) + " ";
    line += amounts + "  ";
    line += shown_root(root, folder, room_left(width, display_columns(line)));
    return fit_start(line, width);
}

}  // namespace

std::vector<std::string> closing_lines(const Json& view) {
    const Json verdict = view.value("verdict", Json::object());
    std::vector<std::string> lines = {"Estado final: " + view.value("state", ""), view.value("detail", "")};
    if (const auto cause = view.value("cause", ""); !cause.empty()) lines.push_back("Causa: " + cause);
    lines.push_back("Cópias: " + verdict.value("copies", ""));
    lines.push_back("Cartão: " + verdict.value("card", "") + ".");
    const Json seconds = view.value("duration_s", Json());
    if (seconds.is_number()) {
        std::string timing = "Duração: " + reports::duration_text(seconds.get<std::uint64_t>());
        const Json speed = view.value("average_bps", Json());
        if (speed.is_number()) timing += " · média de " + reports::human(speed) + "/s";
        lines.push_back(timing);
    }
    return lines;
}

TerminalSize terminal_size(int fd) {
    TerminalSize size;
    winsize told{};
    if (::ioctl(fd, TIOCGWINSZ, &told) != 0) return size;
    if (told.ws_col > 0) size.columns = told.ws_col;
    if (told.ws_row > 0) size.rows = told.ws_row;
    return size;
}

std::string time_left(double bytes, double speed) {
    const auto seconds = static_cast<std::uint64_t>(bytes / std::max(speed, 1.0) + 0.5);
    if (seconds < 60) return "faltam " + std::to_string(std::max<std::uint64_t>(seconds, 1)) + " s";
    const auto minutes = (seconds + 30) / 60;
    if (minutes < 60) return "faltam " + std::to_string(minutes) + " min";
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "faltam %llu h %02llu min", static_cast<unsigned long long>(minutes / 60),
                  static_cast<unsigned long long>(minutes % 60));
    return buffer;
}

std::vector<std::string> progress_lines(const Json& view, TerminalSize size, const std::map<std::string, double>& speeds) {
    // A line that fills the last column leaves the cursor at the edge, where terminals
    // differ on whether the line break after it opens one row or two.
    const std::size_t width = room_left(size.columns, 1);
    // Bars taller than the screen cannot be gone back over; and a redraw that clears the screen
    // from its first row makes some terminals (tmux) keep every frame in their scrollback: the
    // cursor's row and one more stay out of the bars.
    const std::size_t most = std::max<std::size_t>(1, room_left(size.rows, 2));
    const Json progress = view.value("progress", Json::object());
    const Json destinations = progress.value("destinations", Json::object());
    std::vector<std::string> lines;
    lines.push_back(phase_line(view, progress, width));
    lines.push_back(file_line(progress, width));
    const std::string folder = view.value("folder", "");
    for (const auto& [root, entry] : destinations.items()) {
        const auto speed = speeds.find(root);
        lines.push_back(destination_line(root, folder, entry,
                                         speed == speeds.end() ? std::nullopt : std::optional(speed->second), width));
    }
    if (lines.size() > most) lines.resize(most);
    return lines;
}

std::string progress_bar(double fraction, std::size_t width) {
    const auto filled = static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width) + 0.5);
    std::string bar = "[";
    for (std::size_t i = 0; i < width; ++i) bar += i < filled ? "#" : "-";
    return bar + "]";
}

JobDisplay::JobDisplay(std::string job_id, bool terminal) : job_id_(std::move(job_id)), terminal_(terminal) {}

void JobDisplay::on_event(const std::string& job_id, const Json& event) {
    if (job_id != job_id_) return;
    const auto kind = event.value("kind", "");
    if (kind == "state") {
        print_line("[" + event.value("state", "") + "] " + event.value("stage", "") + " — " + event.value("detail", ""));
    } else if (kind == "file" && !terminal_) {
        print_line("  " + event.value("phase", "") + " " + std::to_string(event.value("index", 0)) + "/" +
                   std::to_string(event.value("total", 0)) + " " + event.value("path", ""));
    }
}

void JobDisplay::refresh(const Json& view) {
    if (!terminal_) return;
    const auto lines = progress_lines(view, terminal_size(STDOUT_FILENO), copy_speeds(view));
    std::lock_guard guard(mutex_);
    // The old bars and the new in one write: the terminal never shows them half drawn.
    std::string text = erase_bars();
    for (const auto& line : lines) text += line + "\n";
    write_to(stdout, text);
    drawn_lines_ = lines.size();
}

std::map<std::string, double> JobDisplay::copy_speeds(const Json& view) {
    // The speed of the last few seconds: steady enough to read, quick to show a pause or a
    // slower disk. Below a second the figure would swing with every block.
    constexpr auto WINDOW = std::chrono::seconds(5);
    constexpr auto SETTLED = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, double> speeds;
    const Json destinations = view.value("progress", Json::object()).value("destinations", Json::object());
    for (const auto& [root, entry] : destinations.items()) {
        const auto done = entry.value("done", std::uint64_t{0});
        auto& samples = samples_[root];
        // A copy that starts over (a retry, the next phase) is measured again from there.
        if (!samples.empty() && done < samples.back().done) samples.clear();
        samples.push_back(Sample{now, done});
        while (samples.size() > 1 && now - samples[1].at >= WINDOW) samples.pop_front();
        const auto elapsed = now - samples.front().at;
        if (elapsed < SETTLED || done == samples.front().done) continue;
        speeds[root] =
            static_cast<double>(done - samples.front().done) / std::chrono::duration<double>(elapsed).count();
    }
    return speeds;
}

void JobDisplay::print_error(const std::string& line) {
    std::lock_guard guard(mutex_);
    write_to(stdout, erase_bars());
    write_to(stderr, line + "\n");
}

void JobDisplay::close() {
    std::lock_guard guard(mutex_);
    write_to(stdout, erase_bars());
}

void JobDisplay::print_line(const std::string& line) {
    std::lock_guard guard(mutex_);
    write_to(stdout, terminal_ ? erase_bars() + printable(line) + "\n" : line + "\n");
}

std::string JobDisplay::erase_bars() {
    if (drawn_lines_ == 0) return {};
    // Up to the first bar line, then clear to the end of the screen.
    const std::string sequence = "\x1b[" + std::to_string(drawn_lines_) + "F\x1b[J";
    drawn_lines_ = 0;
    return sequence;
}

}  // namespace veldan::cli
