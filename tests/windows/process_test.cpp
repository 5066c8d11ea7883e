// Console programs run to their end, against the stand-in program in place of PowerShell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "devices/windows_ejection.hpp"
#include "devices/windows_process.hpp"
#include "fake_drive_platform.hpp"
#include "fake_eject_platform.hpp"
#include "support/eject_refusal.hpp"
#include "windows_fixture.hpp"

namespace veldan::windows_tests {
namespace {

using namespace std::chrono_literals;
using devices::ProcessRun;
using devices::run_hidden;

TEST(RunHidden, CapturesStandardOutputAndTheExitStatus) {
    const ProcessRun printed = run_hidden(stand_in(), {"print", "{\"BusType\": \"USB\"}"}, 30s);
    EXPECT_TRUE(printed.started);
    EXPECT_FALSE(printed.timed_out);
    EXPECT_EQ(printed.exit_code, 0u);
    EXPECT_EQ(printed.output, "{\"BusType\": \"USB\"}");

    const ProcessRun failed = run_hidden(stand_in(), {"exit", "3"}, 30s);
    EXPECT_TRUE(failed.started);
    EXPECT_EQ(failed.exit_code, 3u);
    EXPECT_EQ(failed.output, "");
}

TEST(RunHidden, AProgramThatCannotStartIsReportedAsNotStarted) {
    EXPECT_FALSE(run_hidden("C:\\nao\\existe\\powershell.exe", {"-Command", "1"}, 30s).started);
    EXPECT_FALSE(run_hidden("", {}, 30s).started);
}

TEST(RunHidden, AProgramPastItsTimeLimitIsTerminated) {
    NamedEvent never("never");
    const ProcessRun run = run_hidden(stand_in(), {"wait", never.name()}, 300ms);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
    EXPECT_NE(run.exit_code, 0u);
}

// A program that fills both pipes must not stall waiting for a reader.
TEST(RunHidden, BothStreamsAreReadWhileTheProgramRuns) {
    const ProcessRun run = run_hidden(stand_in(), {"flood", "256"}, 60s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.output.size(), 256u * 4096u);
}

// Runs started together from several threads keep their outputs apart, and a short run does
// not wait for a long one. The long run is released only after all short runs returned; had
// one of them waited for it, the long run would have timed out.
TEST(RunHidden, ConcurrentRunsDoNotHoldEachOthersPipes) {
    for (int round = 0; round < 6; ++round) {
        NamedEvent release("release");
        auto long_run = std::async(std::launch::async, [&] { return run_hidden(stand_in(), {"wait", release.name()}, 20s); });
        std::vector<std::future<ProcessRun>> short_runs;
        for (int i = 0; i < 4; ++i) {
            short_runs.push_back(std::async(std::launch::async, [i] {
                return run_hidden(stand_in(), {"print", "run " + std::to_string(i)}, 20s);
            }));
        }
        for (int i = 0; i < 4; ++i) EXPECT_EQ(short_runs[i].get().output, "run " + std::to_string(i));
        release.set();
        const ProcessRun released = long_run.get();
        ASSERT_FALSE(released.timed_out) << "round " << round;
        EXPECT_EQ(released.exit_code, 0u);
    }
}

// A process the program started holds its output pipe open after the program was terminated;
// the time limit still holds.
TEST(RunHidden, TheTimeLimitHoldsWhenAnotherProcessKeepsTheOutputOpen) {
    NamedEvent release("grandchild");
    const auto started = std::chrono::steady_clock::now();
    const ProcessRun run = run_hidden(stand_in(), {"spawn", release.name()}, 500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    release.set();
    EXPECT_TRUE(run.timed_out);
    EXPECT_LT(took, 20s) << "waited for the process that still held the pipe";
}

// The disk probe fed by real runs of the stand-in in place of PowerShell.
struct ProbeCase {
    const char* name;
    std::vector<std::string> stand_in;
    std::string refusal;  // empty when the probe identifies the disk
};

void PrintTo(const ProbeCase& value, std::ostream* out) { *out << value.name; }

class ProbeThroughStandIn : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeThroughStandIn, AnswersOrRefusesAsThePowerShellRunEnded) {
    devices::FakeDrivePlatform drives;
    drives.drives['E'] = devices::FakeDrive{devices::DriveType::removable, std::nullopt, std::nullopt, 4};
    devices::FakeEjectPlatform platform;
    platform.powershell = run_hidden(stand_in(), GetParam().stand_in, 30s);
    if (GetParam().refusal.empty()) {
        const devices::DeviceIdentity identity = devices::probe_removable_disk(drives, platform, "E:\\DCIM");
        EXPECT_EQ(identity.disk_number, 4u);
        EXPECT_EQ(identity.bus_type, "SD");
        EXPECT_EQ(identity.pnp_device_id, "USBSTOR\\DISK&VEN_GENERIC\\1");
        EXPECT_EQ(identity.model, "Leitor SD");
    } else {
        EXPECT_EQ(testing::eject_refusal([&] { devices::probe_removable_disk(drives, platform, "E:\\DCIM"); }),
                  GetParam().refusal);
    }
}

const std::string UNCONFIRMED = "Não foi possível confirmar o dispositivo pelo Windows. Faça a ejeção manual.";

INSTANTIATE_TEST_SUITE_P(
    Runs, ProbeThroughStandIn,
    ::testing::Values(
        ProbeCase{"Json",
                  {"print",
                   "\r\n {\"BusType\":\"sd\",\"PNPDeviceID\":\" USBSTOR\\\\DISK&VEN_GENERIC\\\\1 \",\"Model\":\"Leitor "
                   "SD\"}\r\n"},
                  ""},
        ProbeCase{"NotJson", {"print", "Get-Disk : No MSFT_Disk objects found"}, UNCONFIRMED},
        ProbeCase{"NonZeroStatus", {"exit", "1"}, UNCONFIRMED},
        ProbeCase{"NotStarted", {"nonsense"}, UNCONFIRMED}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veldan::windows_tests
