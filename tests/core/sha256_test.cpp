#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/printable.hpp"

namespace veldan::core {
namespace {

struct Vector {
    std::string message;
    const char* digest;
};

void PrintTo(const Vector& v, std::ostream* out) { *out << veldan::testing::printable(v.message); }

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vectors, MatchKnownDigests) { EXPECT_EQ(sha256_hex(GetParam().message), GetParam().digest); }

INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(
        Vector{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // A lone NUL byte: file data is binary and must not stop at the first zero.
        Vector{std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"}));

// Files are hashed block by block; how the bytes are cut must not change the digest.
TEST(Sha256, IncrementalUpdatesEqualOneShot) {
    const std::string million(1000000, 'a');
    const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    ASSERT_EQ(sha256_hex(million), expected);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
        Sha256 hash;
        std::size_t offset = 0;
        // Uneven pieces: piece, then 2 * piece, ... so block edges fall everywhere.
        for (std::size_t length = piece; offset < million.size(); length += piece) {
            const std::size_t take = std::min(length, million.size() - offset);
            hash.update(million.data() + offset, take);
            offset += take;
        }
        EXPECT_EQ(hash.hex_digest(), expected) << "pieces growing by " << piece;
    }
}

TEST(Sha256, MovedHasherKeepsItsState) {
    Sha256 first;
    first.update("a");
    Sha256 moved(std::move(first));
    moved.update("bc");
    Sha256 assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256, EmptyUpdatesChangeNothing) {
    Sha256 hash;
    hash.update("", 0);
    hash.update("abc");
    hash.update(std::string_view());
    EXPECT_EQ(hash.hex_digest(), sha256_hex("abc"));
}

}  // namespace
}  // namespace veldan::core
