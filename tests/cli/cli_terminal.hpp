#pragma once
// Runs the built veldan-cli on a pseudo-terminal, as an operator's terminal window would, and
// models the screen the operator is left looking at.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli_process.hpp"

namespace veldan::testing {

struct TerminalSize {
    unsigned short columns = 80;
    unsigned short rows = 24;
};

// Runs veldan-cli as the foreground process of a new session on a pseudo-terminal of `size`
// (a size of 0 is a terminal that tells none), with standard input, output and error on it;
// everything it writes lands in `out`, as the terminal sends it (line breaks as "\r\n").
// `on_output` sees all the output so far whenever more arrives and answers what to type:
// "\x03" is a Ctrl-C, which the terminal turns into SIGINT for the process, as from a keyboard.
// The terminal is read until the process and everything it started let go of it.
CliResult run_cli_on_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              TerminalSize size,
                              const std::function<std::string(const std::string& output)>& on_output = {});

// The rows a terminal of `columns` columns shows after receiving `output`, its scrollback
// included, each as UTF-8 without trailing blanks. What it obeys: carriage return, line feed,
// the cursor going up to the start of a row above (ESC [ n F) and erasing to the end of the
// screen (ESC [ J); a character that does not fit in the row goes to the start of the next,
// as on a real terminal, so a line that is too long takes two rows. Marks take no column,
// wide East Asian characters and emoji two. Any other control sequence lands in `unknown`.
class Screen {
public:
    explicit Screen(std::size_t columns);
    void feed(std::string_view output);
    std::vector<std::string> rows() const;
    const std::vector<std::string>& unknown() const { return unknown_; }

private:
    void put(char32_t point);
    void control_sequence(const std::u32string& parameters, char32_t final);

    std::size_t columns_;
    std::vector<std::vector<std::u32string>> cells_{1};
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    std::vector<std::string> unknown_;
};

}  // namespace veldan::testing
