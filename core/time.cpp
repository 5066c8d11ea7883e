#include "core/time.hpp"

#include <cmath>
#include <ctime>

namespace veldan::core {

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return buffer;
}

std::string timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

std::int64_t round_half_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

std::int64_t elapsed_ms(MonotonicClock::time_point start) {
    const std::chrono::duration<double, std::milli> elapsed = MonotonicClock::now() - start;
    return round_half_even(elapsed.count());
}

}  // namespace veldan::core
