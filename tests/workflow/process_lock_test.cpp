#include "workflow/process_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace veldan::workflow {
namespace {

TEST(ProcessLock, OneHolderPerDataDirectoryUntilReleased) {
    veldan::testing::TempDir temp;
    auto first = ProcessLock::try_acquire(temp / "dados");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(ProcessLock::try_acquire(temp / "dados").has_value());
    EXPECT_TRUE(ProcessLock::try_acquire(temp / "outros").has_value()) << "another data directory is free";
    first.reset();
    EXPECT_TRUE(ProcessLock::try_acquire(temp / "dados").has_value());
}

TEST(ProcessLock, AnotherProcessIsRefused) {
    veldan::testing::TempDir temp;
    auto held = ProcessLock::try_acquire(temp.path());
    ASSERT_TRUE(held.has_value());
    const pid_t child = fork();
    if (child == 0) _exit(ProcessLock::try_acquire(temp.path()).has_value() ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace veldan::workflow
