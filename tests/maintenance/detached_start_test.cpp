/*
 * Checks how start_detached launches a program that should leave the caller's job, using a fake
 * platform in place of real process creation. Each test scripts the codes that successive starts
 * return, runs start_detached, then inspects the recorded starts. A code of 0 means success;
 * access denied leads to one more start without leaving the job.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "maintenance/detached_start.hpp"

namespace veldan::maintenance {
namespace {

// Answers each start with the next code of a list and remembers what it was asked.
class FakeDetachedStart final : public DetachedStartPlatform {
public:
    explicit FakeDetachedStart(std::vector<std::uint32_t> answers) : answers_(std::move(answers)) {}

    struct Start {
        std::string program;
        std::string command_line;
        bool break_away;
    };
    std::vector<Start> starts;

    std::uint32_t create_detached(const std::string& program, const std::string& command_line,
                                  bool break_away) override {
        starts.push_back({program, command_line, break_away});
        // The start was recorded just above, so the first call reads answer 0. One start more than
        // the test scripted makes at() throw instead of passing unnoticed.
        return answers_.at(starts.size() - 1);
    }

private:
    std::vector<std::uint32_t> answers_;
};

constexpr std::uint32_t ACCESS_DENIED = 5;
constexpr std::uint32_t FILE_NOT_FOUND = 2;

TEST(StartDetached, LeavesTheJobWhenAllowedAndQuotesTheArguments) {
    FakeDetachedStart platform({0});
    // Only arguments with a blank gain quotes.
    start_detached(platform, "C:\\Windows\\powershell.exe", {"-File", "C:\\Meus Dados\\aplicar.ps1", "-Wait", "12 34"});
    ASSERT_EQ(platform.starts.size(), 1u);
    EXPECT_TRUE(platform.starts[0].break_away);
    EXPECT_EQ(platform.starts[0].program, "C:\\Windows\\powershell.exe");
    EXPECT_EQ(platform.starts[0].command_line,
              "C:\\Windows\\powershell.exe -File \"C:\\Meus Dados\\aplicar.ps1\" -Wait \"12 34\"");
}

TEST(StartDetached, AJobThatForbidsLeavingGetsTheProcessStartedInsideIt) {
    FakeDetachedStart platform({ACCESS_DENIED, 0});
    start_detached(platform, "C:\\p.exe", {"a b"});
    ASSERT_EQ(platform.starts.size(), 2u);
    EXPECT_TRUE(platform.starts[0].break_away);
    EXPECT_FALSE(platform.starts[1].break_away);
    // The retry changes just the break_away flag.
    EXPECT_EQ(platform.starts[1].command_line, platform.starts[0].command_line);
}

TEST(StartDetached, WhenNeitherStartWorksTheSecondErrorIsRaised) {
    FakeDetachedStart platform({ACCESS_DENIED, FILE_NOT_FOUND});
    try {
        start_detached(platform, "C:\\p.exe", {});
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        // The code must be 2 from the second start, not 5 from the first.
        EXPECT_EQ(error.code().value(), static_cast<int>(FILE_NOT_FOUND));
    }
    EXPECT_EQ(platform.starts.size(), 2u);
}

}  // namespace
}  // namespace veldan::maintenance
