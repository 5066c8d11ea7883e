#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <set>
#include <string>

#include "core/ids.hpp"
#include "core/time.hpp"

namespace veldan::core {
namespace {

TEST(Ids, Uuid4HexHasVersionAndVariantBits) {
    const std::regex form("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid4_hex();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, NewIdIsTwelveLowercaseHexDigitsAndFresh) {
    const std::regex form("^[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Timestamp, IsUtcWithWholeSecondsAndOffset) {
    EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)"))) << timestamp();
}

struct Instant {
    std::chrono::system_clock::time_point when;
    const char* text;
};

void PrintTo(const Instant& i, std::ostream* out) { *out << i.text; }

class FormatTimestamp : public ::testing::TestWithParam<Instant> {};

TEST_P(FormatTimestamp, WritesUtc) { EXPECT_EQ(format_timestamp(GetParam().when), GetParam().text); }

using std::chrono::sys_days;
using namespace std::chrono_literals;

// A fraction of a second is dropped, never rounded up into the next second.
INSTANTIATE_TEST_SUITE_P(
    Instants, FormatTimestamp,
    ::testing::Values(Instant{sys_days{std::chrono::year{2024} / 5 / 1} + 12h, "2024-05-01T12:00:00+00:00"},
                      Instant{sys_days{std::chrono::year{2024} / 12 / 31} + 23h + 59min + 59s + 999ms,
                              "2024-12-31T23:59:59+00:00"},
                      Instant{std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
                      Instant{sys_days{std::chrono::year{2100} / 1 / 1} + 1s, "2100-01-01T00:00:01+00:00"}));

struct Rounding {
    double value;
    std::int64_t rounded;
};

void PrintTo(const Rounding& r, std::ostream* out) { *out << r.value; }

class RoundHalfEven : public ::testing::TestWithParam<Rounding> {};

TEST_P(RoundHalfEven, RoundsHalvesToEven) { EXPECT_EQ(round_half_even(GetParam().value), GetParam().rounded); }

INSTANTIATE_TEST_SUITE_P(Values, RoundHalfEven,
                         ::testing::Values(Rounding{0.5, 0}, Rounding{1.5, 2}, Rounding{2.5, 2}, Rounding{3.5, 4},
                                           Rounding{-0.5, 0}, Rounding{-1.5, -2}, Rounding{2.4999, 2},
                                           Rounding{2.5001, 3}, Rounding{0.0, 0}, Rounding{1234.5, 1234},
                                           Rounding{1700000000.5, 1700000000}));

TEST(ElapsedMs, CountsMillisecondsOfTheMonotonicClock) {
    EXPECT_GE(elapsed_ms(MonotonicClock::now()), 0);
    EXPECT_GE(elapsed_ms(MonotonicClock::now() - 1500ms), 1500);
}

}  // namespace
}  // namespace veldan::core
