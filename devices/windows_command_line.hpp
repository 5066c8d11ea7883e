#pragma once
// A program and its arguments as one Windows command line, written so that the program's
// C runtime (and PowerShell) splits it back into exactly those arguments.
#include <string>
#include <string_view>
#include <vector>

namespace veldan::devices {

// `argument` as it must appear on a command line: unchanged when it has no blank and no
// double quote, otherwise in double quotes with quotes and the backslashes before them escaped.
std::string quote_windows_argument(std::string_view argument);

// The program path and the arguments, each quoted as above, separated by single spaces.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace veldan::devices
