/*
 * Runs veldan-cli as the child of a pseudo-terminal and, separately, replays terminal output into
 * a grid of cells. run_cli_on_terminal gathers the output and types back whatever its callback
 * answers; a test can then feed that output to a Screen and compare rows(). In Screen, feed splits
 * the text into characters and control sequences, put and control_sequence move one shared cursor
 * over the cells, and what the model does not obey is recorded as unknown.
 */
#include "cli_terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "core/text.hpp"

namespace veldan::testing {

namespace {

// Columns of one character, from the Unicode ranges the tests' names use; kept apart from
// the program's own rule so that the two check each other.
std::size_t columns_of(char32_t c) {
    // Combining marks, the zero-width joiner and the emoji variation selector add to the character
    // before them.
    if ((c >= 0x0300 && c <= 0x036F) || c == 0x200D || c == 0xFE0F) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
        (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0x1F300 && c <= 0x1F64F) ||
        (c >= 0x1F900 && c <= 0x1F9FF)) {
        return 2;
    }
    return 1;
}

}  // namespace

CliResult run_cli_on_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              TerminalSize size, const std::function<std::string(const std::string&)>& on_output) {
    winsize window{};
    window.ws_col = size.columns;
    window.ws_row = size.rows;
    int master = -1;
    // The child gets the terminal as its controlling one, which is what lets a typed Ctrl-C reach
    // it as SIGINT.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &window);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        // run_program leaves SIGPIPE ignored in the test process, and that would pass through fork
        // and exec.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        exec_cli(args, env);
    }
    CliResult result;
    char buffer[65536];
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, -1) < 0 && errno != EINTR) throw std::runtime_error("poll");
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // EIO: the last holder of the terminal's other side closed it.
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
        if (!on_output) continue;
        // The callback gets the whole output again at each read, so it must remember for itself
        // what it has already typed.
        const auto typed = on_output(result.out);
        for (std::size_t written = 0; written < typed.size();) {
            const ssize_t w = write(master, typed.data() + written, typed.size() - written);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw std::runtime_error("write");
            written += static_cast<std::size_t>(w);
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Screen::Screen(std::size_t columns) : columns_(columns) {}

void Screen::feed(std::string_view output) {
    const auto points = core::to_code_points(output);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (c == U'\x1b' && i + 1 < points.size() && points[i + 1] == U'[') {
            std::size_t end = i + 2;
            while (end < points.size() && points[end] >= 0x30 && points[end] <= 0x3F) ++end;
            // A sequence must arrive whole within one call: a tail cut off here is dropped, not
            // kept for the next feed.
            if (end == points.size()) break;
            control_sequence(points.substr(i + 2, end - i - 2), points[end]);
            i = end;
        } else if (c == U'\r') {
            column_ = 0;
        } else if (c == U'\n') {
            if (++row_ == cells_.size()) cells_.emplace_back();
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            unknown_.push_back("control " + std::to_string(static_cast<unsigned>(c)));
        } else {
            put(c);
        }
    }
}

void Screen::put(char32_t point) {
    const auto width = columns_of(point);
    auto* row = &cells_[row_];
    if (width == 0) {
        // After a wide character this is its empty second cell; rows() joins the cells in order,
        // so the mark still follows its character.
        if (column_ > 0 && column_ <= row->size()) (*row)[column_ - 1] += point;
        return;
    }
    // The wrap waits for the next character: in 80 columns a row of exactly 80 stays one row,
    // while a wide character at column 79 moves down whole.
    if (column_ + width > columns_) {
        column_ = 0;
        if (++row_ == cells_.size()) cells_.emplace_back();
        row = &cells_[row_];
    }
    if (row->size() < column_ + width) row->resize(column_ + width, U" ");
    (*row)[column_] = std::u32string(1, point);
    // The second cell holds no text, or rows() would show a blank after each wide character.
    if (width == 2) (*row)[column_ + 1].clear();
    column_ += width;
}

void Screen::control_sequence(const std::u32string& parameters, char32_t final) {
    const std::string text = core::from_code_points(parameters);
    if (final == U'F') {
        const std::size_t up = text.empty() ? 1 : std::stoul(text);
        // Going up stops at the first row: 5 up from row 2 gives row 0, where the unsigned
        // subtraction would wrap round.
        row_ = up > row_ ? 0 : row_ - up;
        column_ = 0;
    } else if (final == U'J' && text.empty()) {
        auto& row = cells_[row_];
        if (row.size() > column_) row.resize(column_);
        // Rows below the cursor are removed, not blanked, so rows() no longer lists them.
        cells_.resize(row_ + 1);
    } else {
        unknown_.push_back("ESC [" + text + core::from_code_points(std::u32string(1, final)));
    }
}

std::vector<std::string> Screen::rows() const {
    std::vector<std::string> out;
    for (const auto& row : cells_) {
        std::u32string text;
        for (const auto& cell : row) text += cell;
        while (!text.empty() && text.back() == U' ') text.pop_back();
        out.push_back(core::from_code_points(text));
    }
    return out;
}

}  // namespace veldan::testing
