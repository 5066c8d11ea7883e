#include "engine/expected_hashes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "core/sha256.hpp"

namespace veldan::engine {
namespace {

const std::string USUAL = core::sha256_hex("a");

// Hashes in their usual form are kept as bytes; every hash must still come back as its text.
TEST(ExpectedHashes, GiveBackEachHashExactlyAsGiven) {
    std::string upper = USUAL;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::map<std::string, std::string> given = {
        {"usual.jpg", USUAL},
        {"zeros.jpg", std::string(64, '0')},
        {"upper.jpg", upper},
        {"short.jpg", USUAL.substr(1)},
        {"long.jpg", USUAL + "f"},
        {"not-hex.jpg", std::string(63, 'a') + "g"},
        {"empty.jpg", ""},
        {"with-nul.jpg", std::string("ab\0cd", 5)},
    };
    ExpectedHashes hashes;
    for (const auto& [path, sha256] : given) hashes.set(path, sha256);
    EXPECT_EQ(hashes.size(), given.size());
    for (const auto& [path, sha256] : given) EXPECT_EQ(hashes.find(path), sha256) << path;
}

TEST(ExpectedHashes, PathsMatchExactly) {
    ExpectedHashes hashes;
    EXPECT_EQ(hashes.find("a.jpg"), std::nullopt);
    hashes.set("DCIM/a.jpg", USUAL);
    hashes.set("", std::string(64, '1'));
    for (const std::string other : {"dcim/a.jpg", "DCIM/A.JPG", "DCIM/a.jpg ", "DCIM\\a.jpg", "a.jpg", "DCIM"}) {
        EXPECT_EQ(hashes.find(other), std::nullopt) << other;
    }
    EXPECT_EQ(hashes.find(""), std::string(64, '1'));
}

// A path given twice keeps the later hash, as a JSON object given twice keeps its later member.
TEST(ExpectedHashes, LaterHashForAPathReplacesTheEarlierOne) {
    ExpectedHashes hashes;
    hashes.set("a.jpg", USUAL);
    hashes.set("a.jpg", "odd");
    EXPECT_EQ(hashes.find("a.jpg"), "odd");
    hashes.set("a.jpg", std::string(64, 'e'));
    EXPECT_EQ(hashes.find("a.jpg"), std::string(64, 'e'));
    EXPECT_EQ(hashes.size(), 1u);
}

TEST(ExpectedHashes, EveryPathOfALargeFolderIsFoundAfterTheIndexGrew) {
    ExpectedHashes hashes;
    const auto path = [](int n) {
        return "DCIM/" + std::to_string(100 + n / 1000) + "VELDN/IMG_" + std::to_string(n) + ".JPG";
    };
    for (int n = 0; n < 20'000; ++n) hashes.set(path(n), core::sha256_hex(std::to_string(n)));
    EXPECT_EQ(hashes.size(), 20'000u);
    for (int n = 0; n < 20'000; ++n) ASSERT_EQ(hashes.find(path(n)), core::sha256_hex(std::to_string(n))) << n;
    EXPECT_EQ(hashes.find(path(20'000)), std::nullopt);
}

}  // namespace
}  // namespace veldan::engine
