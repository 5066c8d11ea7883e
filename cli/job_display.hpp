#pragma once
// Live progress of one job on standard output. On a terminal: a progress bar for the phase
// with the current file and speed, and one bar per destination, redrawn in place, with state
// changes printed above it. Otherwise (a pipe, a log file): one plain line per state change
// and per file, nothing redrawn.
#include <cstddef>
#include <mutex>
#include <string>

#include "core/json.hpp"

namespace veldan::cli {

class JobDisplay {
public:
    JobDisplay(std::string job_id, bool terminal);

    // From the manager's observer, on any thread.
    void on_event(const std::string& job_id, const core::Json& event);
    // A fresh view of the job; redraws the bars on a terminal.
    void refresh(const core::Json& view);
    // Clears the bars before the closing lines.
    void close();

private:
    void print_line(const std::string& line);
    void erase_bars();

    const std::string job_id_;
    const bool terminal_;
    std::mutex mutex_;
    std::size_t drawn_lines_ = 0;
};

// A bar of `width` cells for `fraction` (0 to 1).
std::string progress_bar(double fraction, std::size_t width);

}  // namespace veldan::cli
