// Detached and elevated starts of a real program: the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "maintenance/detached_start.hpp"
#include "maintenance/elevated_start.hpp"
#include "windows_fixture.hpp"

namespace veldan::windows_tests {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps line ends as they are. A file that cannot be opened reads as empty, so the
// comparison fails instead of throwing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DetachedStart, TheProgramRunsOnItsOwnWithItsArgumentsWhole) {
    TempFolder folder;
    NamedEvent done("detached");
    const std::filesystem::path report = folder.path() / L"relatório com espaço.txt";
    // Quotes, blanks and a final backslash together would be altered by careless quoting on the
    // way to the program.
    const std::string text = "C:\\Meus Dados\\ \"aspas\" e barra final\\";
    maintenance::start_detached(maintenance::win32_detached_start(), stand_in(),
                                {"report", done.name(), core::narrow(report.native()), text});
    ASSERT_TRUE(done.wait(30000)) << "the detached program never reported";
    EXPECT_EQ(read_file(report), text);
}

// Break-away is asked for first; outside any job Windows accepts it as it is.
TEST(DetachedStart, BreakAwayIsAcceptedOutsideAJob) {
    NamedEvent release("break-away");
    const std::string line = "\"" + stand_in() + "\" wait " + release.name();
    EXPECT_EQ(maintenance::win32_detached_start().create_detached(stand_in(), line, true), 0u);
    release.set();
}

TEST(ElevatedStart, TheExitCodeOfTheElevatedRunComesBack) {
    if (!under_wine()) GTEST_SKIP() << "on Windows this asks the operator through the elevation prompt";
    TempFolder folder;
    const maintenance::ElevatedRun run = maintenance::run_elevated(
        maintenance::win32_elevation(), stand_in(), {"exit", "77"}, core::narrow(folder.path().native()), 30000ms);
    EXPECT_EQ(run.outcome, maintenance::ElevatedOutcome::finished);
    EXPECT_EQ(run.exit_code, 77u);
}

TEST(ElevatedStart, ARunPastItsTimeIsLeftRunning) {
    if (!under_wine()) GTEST_SKIP() << "on Windows this asks the operator through the elevation prompt";
    NamedEvent release("elevated");
    const maintenance::ElevatedRun run =
        maintenance::run_elevated(maintenance::win32_elevation(), stand_in(), {"wait", release.name()}, "", 300ms);
    EXPECT_EQ(run.outcome, maintenance::ElevatedOutcome::timed_out);
    release.set();
}

}  // namespace
}  // namespace veldan::windows_tests
