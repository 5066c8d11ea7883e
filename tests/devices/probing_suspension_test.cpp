#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/probing_suspension.hpp"

namespace veldan::devices {
namespace {

struct LetterForms {
    std::string name;
    std::string suspended;
    std::vector<std::string> suspended_as;
    std::vector<std::string> not_suspended;
};

void PrintTo(const LetterForms& value, std::ostream* out) { *out << value.name; }

class ProbingSuspensionLetters : public ::testing::TestWithParam<LetterForms> {};

// Only the first character counts, whatever case and whatever follows it.
TEST_P(ProbingSuspensionLetters, MatchOnTheUpperCasedFirstCharacter) {
    const ProbingSuspension suspension = suspend_probing(GetParam().suspended);
    for (const std::string& text : GetParam().suspended_as) EXPECT_TRUE(is_suspended(text)) << text;
    for (const std::string& text : GetParam().not_suspended) EXPECT_FALSE(is_suspended(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Suspension, ProbingSuspensionLetters,
    ::testing::Values(LetterForms{"LowerCaseLetter", "e", {"E", "e", "E:", "e:", "E:\\card", "e:\\DCIM\\100CANON"},
                                  {"F", "D:\\E", "", ":E"}},
                      LetterForms{"PathGiven", "F:\\DCIM", {"F", "f:"}, {"D", "E"}},
                      // The first character, not the first byte.
                      LetterForms{"NonAsciiLetter", "é", {"É", "é:"}, {"E", "e", "\xC3"}}),
    [](const auto& info) { return info.param.name; });

TEST(ProbingSuspension, EndsWithItsScope) {
    {
        const ProbingSuspension suspension = suspend_probing("e");
        EXPECT_TRUE(is_suspended("E:\\card"));
    }
    EXPECT_FALSE(is_suspended("E:\\card"));
}

TEST(ProbingSuspension, EndsWhenItsScopeIsLeftByAnError) {
    EXPECT_THROW(
        {
            const ProbingSuspension suspension = suspend_probing("e");
            throw std::runtime_error("ejeção recusada");
        },
        std::runtime_error);
    EXPECT_FALSE(is_suspended("E"));
}

TEST(ProbingSuspension, OfAnEmptyLetterChangesNothing) {
    const ProbingSuspension suspension = suspend_probing("");
    EXPECT_FALSE(is_suspended(""));
    for (char letter = 'A'; letter <= 'Z'; ++letter) EXPECT_FALSE(is_suspended(std::string(1, letter))) << letter;
}

// Letters, not counts: the first of two overlapping suspensions to end clears the letter.
TEST(ProbingSuspension, IsASetNotACount) {
    {
        const ProbingSuspension outer = suspend_probing("E");
        {
            const ProbingSuspension inner = suspend_probing("e:");
            EXPECT_TRUE(is_suspended("E"));
        }
        EXPECT_FALSE(is_suspended("E"));
    }
    EXPECT_FALSE(is_suspended("E"));
    const ProbingSuspension again = suspend_probing("E");
    EXPECT_TRUE(is_suspended("E"));
}

TEST(ProbingSuspension, LettersAreIndependent) {
    const ProbingSuspension e = suspend_probing("E");
    {
        const ProbingSuspension f = suspend_probing("F");
        EXPECT_TRUE(is_suspended("E"));
        EXPECT_TRUE(is_suspended("F"));
    }
    EXPECT_TRUE(is_suspended("E"));
    EXPECT_FALSE(is_suspended("F"));
}

// Page calls, preparation, known-backup detection and ejections all use the set at once.
// Each thread owns one letter and must always see its own state, whatever the others do.
TEST(ProbingSuspension, HoldsUnderManyThreads) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string letter(1, static_cast<char>('P' + t));
            const std::string other(1, static_cast<char>('P' + (t + 1) % THREADS));
            for (int round = 0; round < ROUNDS; ++round) {
                {
                    const ProbingSuspension suspension = suspend_probing(letter);
                    if (!is_suspended(letter + ":\\")) ++wrong;
                    // Reading a neighbour's letter keeps the lock contended.
                    is_suspended(other);
                }
                if (is_suspended(letter)) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < THREADS; ++t) EXPECT_FALSE(is_suspended(std::string(1, static_cast<char>('P' + t))));
}

}  // namespace
}  // namespace veldan::devices
