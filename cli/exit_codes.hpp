#pragma once
// The exit statuses every veldan-cli command shares.

namespace veldan::cli {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A backup folder already holds a backup of this source: the operator must choose.
constexpr int EXIT_NEEDS_CHOICE = 3;
// Another VELDAN process holds the data directory.
constexpr int EXIT_ALREADY_OPEN = 4;

}  // namespace veldan::cli
