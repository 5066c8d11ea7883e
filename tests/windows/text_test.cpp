// The Unicode and hashing helpers that Windows itself answers in this build.
#include <gtest/gtest.h>

#include <string>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veldan::core {
namespace {

TEST(WindowsText, CaseMappingCoversLettersBeyondAscii) {
    EXPECT_EQ(upper("cartão sd e:"), "CARTÃO SD E:");
    EXPECT_EQ(lower("C:\\USUÁRIOS\\JOÃO"), "c:\\usuários\\joão");
    EXPECT_EQ(upper(""), "");
}

TEST(WindowsText, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("\r\n\t\u00a0 USB \u3000\n"), "USB");
    EXPECT_EQ(trim("  "), "");
    EXPECT_EQ(trim("a b"), "a b");
}

TEST(WindowsText, CodePointsRoundTripAndBrokenBytesBecomeReplacementCharacters) {
    EXPECT_EQ(to_code_points("aé😀"), U"aé😀");
    EXPECT_EQ(from_code_points(U"aé😀"), "aé😀");
    EXPECT_EQ(to_code_points("a\xff"), U"a\uFFFD");
}

TEST(WindowsSha256, MatchesTheStandardVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace veldan::core
