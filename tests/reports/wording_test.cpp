#include "reports/wording.hpp"

#include <gtest/gtest.h>

namespace veldan::reports {
namespace {

TEST(Wording, NumbersAndTimesAsTheOperatorReadsThem) {
    EXPECT_EQ(thousands(0), "0");
    EXPECT_EQ(thousands(999), "999");
    EXPECT_EQ(thousands(2000), "2.000");
    EXPECT_EQ(thousands(1234567), "1.234.567");
    EXPECT_EQ(counted(1, "arquivo", "arquivos"), "1 arquivo");
    EXPECT_EQ(counted(0, "arquivo", "arquivos"), "0 arquivos");
    EXPECT_EQ(counted(14000, "arquivo", "arquivos"), "14.000 arquivos");
    EXPECT_EQ(duration_text(0), "0 s");
    EXPECT_EQ(duration_text(59), "59 s");
    EXPECT_EQ(duration_text(185), "3 min 05 s");
    EXPECT_EQ(duration_text(3600 + 5 * 60 + 10), "1 h 05 min");
    EXPECT_EQ(duration_text(3 * 3600 + 59 * 60 + 40), "4 h 00 min");
}

}  // namespace
}  // namespace veldan::reports
