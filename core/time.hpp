#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace veldan::core {

// Now in UTC as 2024-05-01T12:00:00+00:00.
std::string timestamp();
std::string format_timestamp(std::chrono::system_clock::time_point when);

using MonotonicClock = std::chrono::steady_clock;

// Milliseconds elapsed since `start`, rounded to the nearest integer, halves to even.
std::int64_t elapsed_ms(MonotonicClock::time_point start);
std::int64_t round_half_even(double value);

}  // namespace veldan::core
