// One program per data directory, and a later start bringing the running one forward.
#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace veldan::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ASecondHolderOfTheSameDataDirectoryIsRefused) {
    testing::TempDir data;
    auto first = SingleInstance::acquire(data.path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstance::acquire(data.path()));
    EXPECT_FALSE(SingleInstance::acquire(data / "." / ""));
    testing::TempDir other;
    EXPECT_TRUE(SingleInstance::acquire(other.path()));
    first.reset();
    EXPECT_TRUE(SingleInstance::acquire(data.path()));
}

TEST(SingleInstance, ALaterStartAsksTheRunningOneToComeForward) {
    testing::TempDir data;
    auto running = SingleInstance::acquire(data.path());
    ASSERT_TRUE(running);
    EXPECT_FALSE(focus_existing_window(data.path())) << "nobody listens yet";

    std::atomic<int> asked{0};
    std::atomic<bool> window{true};
    running->listen([&] {
        ++asked;
        return window.load();
    });
    EXPECT_TRUE(fs::exists(data / FOCUS_SOCKET_NAME));
    EXPECT_TRUE(focus_existing_window(data.path()));
    window = false;
    EXPECT_FALSE(focus_existing_window(data.path()));
    EXPECT_EQ(asked.load(), 2);

    running->stop_listening();
    EXPECT_FALSE(fs::exists(data / FOCUS_SOCKET_NAME));
    EXPECT_FALSE(focus_existing_window(data.path()));
    EXPECT_EQ(asked.load(), 2);
}

TEST(SingleInstance, AStaleSocketLeftByACrashIsReplaced) {
    testing::TempDir data;
    testing::write_file(data / FOCUS_SOCKET_NAME, "left behind");
    auto running = SingleInstance::acquire(data.path());
    ASSERT_TRUE(running);
    running->listen([] { return true; });
    EXPECT_TRUE(focus_existing_window(data.path()));
}

TEST(SingleInstance, AnAnswerThatTakesTooLongCountsAsNoWindow) {
    testing::TempDir data;
    // Outlives the listener, which may still be waiting on it when the test ends.
    std::atomic<bool> release{false};
    auto running = SingleInstance::acquire(data.path());
    ASSERT_TRUE(running);
    running->listen([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    });
    EXPECT_FALSE(focus_existing_window(data.path(), std::chrono::milliseconds(200)));
    release = true;
}

}  // namespace
}  // namespace veldan::desktop
