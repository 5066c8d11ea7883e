#pragma once
// Live progress of one job on standard output. On a terminal: a progress bar for the phase
// with the current file and speed, and one bar per copy with its own speed and time left,
// redrawn in place, with state
// changes printed above it. Otherwise (a pipe, a log file): one plain line per state change
// and per file, nothing redrawn, every text written as it is.
//
// The redraw moves the cursor up one row per line it drew, so every bar line must take
// exactly one row: each is cut to the terminal's width in columns (read again at every
// redraw), names are shown with their control characters made visible, and nothing else
// may write to the terminal between two redraws without clearing the bars first.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::cli {

// A terminal's size in character cells.
struct TerminalSize {
    std::size_t columns = 80;
    std::size_t rows = 24;
};

// The size of the terminal on `fd`, 80 by 24 for what it does not tell: some answer a size
// of 0 (a serial console, a terminal whose program never set one).
TerminalSize terminal_size(int fd);

class JobDisplay {
public:
    JobDisplay(std::string job_id, bool terminal);

    // From the manager's observer, on any thread.
    void on_event(const std::string& job_id, const core::Json& event);
    // A fresh view of the job; redraws the bars on a terminal.
    void refresh(const core::Json& view);
    // A line for standard error, on any thread; the bars are cleared first, as both streams
    // usually reach the same terminal.
    void print_error(const std::string& line);
    // Clears the bars before the closing lines.
    void close();

private:
    // Where a copy's bytes stood at one redraw.
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t done = 0;
    };
    // The recent speed of each copy of `view` that moves, in bytes per second.
    std::map<std::string, double> copy_speeds(const core::Json& view);

    void print_line(const std::string& line);
    // The escape sequence that clears the bars drawn last; the bars are then gone.
    std::string erase_bars();

    const std::string job_id_;
    const bool terminal_;
    std::mutex mutex_;
    std::size_t drawn_lines_ = 0;
    std::map<std::string, std::deque<Sample>> samples_;
};

// The bar lines for `view` on a terminal of `size`: each narrower than the terminal, so that
// none wraps onto a second row, and fewer of them than the rows above the cursor's. A copy
// with a speed in `speeds` (bytes per second, by destination) shows it and its time left.
std::vector<std::string> progress_lines(const core::Json& view, TerminalSize size,
                                        const std::map<std::string, double>& speeds = {});

// The final screen of a job: its state, its summary, why it failed, its copies, the answer on
// the card (may it come out, may it be reused) and how long it took.
std::vector<std::string> closing_lines(const core::Json& view);

// "faltam 42 s", "faltam 3 min", "faltam 1 h 05 min": the time `bytes` take at `speed`.
std::string time_left(double bytes, double speed);

// A bar of `width` cells for `fraction` (0 to 1).
std::string progress_bar(double fraction, std::size_t width);

}  // namespace veldan::cli
