/*
 * Turns counts and durations into display text: counted builds on thousands, while duration_text
 * picks its format by how long the span is.
 */
#include "reports/wording.hpp"

#include <cstdio>

namespace veldan::reports {

std::string thousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    // Works leftwards from the end and stops before index 0, so 1234567 becomes 1.234.567 and 100
    // gets no leading dot.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ".");
    return digits;
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return thousands(count) + " " + std::string(count == 1 ? one : many);
}

std::string duration_text(std::uint64_t seconds) {
    char buffer[48];
    if (seconds < 60) {
        std::snprintf(buffer, sizeof buffer, "%llu s", static_cast<unsigned long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(buffer, sizeof buffer, "%llu min %02llu s", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        // Rounding before the split carries over: 7199 s gives 120 minutes, so 2 h 00 min.
        const auto minutes = (seconds + 30) / 60;
        std::snprintf(buffer, sizeof buffer, "%llu h %02llu min", static_cast<unsigned long long>(minutes / 60),
                      static_cast<unsigned long long>(minutes % 60));
    }
    return buffer;
}

}  // namespace veldan::reports
