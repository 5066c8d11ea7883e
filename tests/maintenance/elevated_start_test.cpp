#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "maintenance/elevated_start.hpp"

namespace veldan::maintenance {
namespace {

using namespace std::chrono_literals;

struct ProcessScript {
    bool ends = true;
    ExitStatus status;
    std::vector<std::chrono::milliseconds> waits;
    bool released = false;
};

class FakeProcess final : public ElevatedProcess {
public:
    explicit FakeProcess(ProcessScript& script) : script_(script) {}
    ~FakeProcess() override { script_.released = true; }

    bool wait(std::chrono::milliseconds limit) override {
        script_.waits.push_back(limit);
        return script_.ends;
    }
    ExitStatus exit_status() override { return script_.status; }

private:
    ProcessScript& script_;
};

class FakeElevation final : public ElevationPlatform {
public:
    std::uint32_t error = 0;
    bool hands_back_process = true;
    ProcessScript process;
    std::string program;
    std::string parameters;
    std::string directory;

    ElevationLaunch start_as_administrator(const std::string& file, const std::string& arguments,
                                           const std::string& folder) override {
        program = file;
        parameters = arguments;
        directory = folder;
        ElevationLaunch launch;
        launch.error = error;
        if (error == 0 && hands_back_process) launch.process = std::make_unique<FakeProcess>(process);
        return launch;
    }
};

ElevatedRun run(FakeElevation& platform, std::vector<std::string> arguments = {"--diagnose-links"}) {
    return run_elevated(platform, "C:\\Program Files\\VELDAN\\veldan.exe", arguments, "C:\\Program Files\\VELDAN",
                        120000ms);
}

TEST(RunElevated, ReturnsTheExitCodeOfTheFinishedProgram) {
    for (const std::uint32_t code : {0u, 1u, 77u}) {
        FakeElevation platform;
        platform.process.status = {0, code};
        const ElevatedRun result = run(platform);
        EXPECT_EQ(result.outcome, ElevatedOutcome::finished);
        EXPECT_EQ(result.exit_code, code);
        EXPECT_EQ(platform.process.waits, std::vector<std::chrono::milliseconds>{120000ms});
        EXPECT_TRUE(platform.process.released);
    }
}

TEST(RunElevated, PassesOnlyTheQuotedArgumentsAndTheFolder) {
    FakeElevation platform;
    run(platform, {"C:\\Meus Dados\\app.py", "--diagnose-links"});
    EXPECT_EQ(platform.program, "C:\\Program Files\\VELDAN\\veldan.exe");
    EXPECT_EQ(platform.parameters, "\"C:\\Meus Dados\\app.py\" --diagnose-links");
    EXPECT_EQ(platform.directory, "C:\\Program Files\\VELDAN");
}

TEST(RunElevated, TheOperatorDecliningThePromptIsAnOutcomeNotAnError) {
    FakeElevation platform;
    platform.error = ERROR_CANCELLED_BY_OPERATOR;
    EXPECT_EQ(run(platform).outcome, ElevatedOutcome::cancelled);
}

TEST(RunElevated, NoProcessHandedBackAndATimeOutAreOutcomes) {
    FakeElevation without_process;
    without_process.hands_back_process = false;
    EXPECT_EQ(run(without_process).outcome, ElevatedOutcome::no_process);

    FakeElevation still_running;
    still_running.process.ends = false;
    const ElevatedRun result = run(still_running);
    EXPECT_EQ(result.outcome, ElevatedOutcome::timed_out);
    EXPECT_TRUE(still_running.process.released);
}

TEST(RunElevated, OtherWindowsErrorsAreRaisedWithTheirCode) {
    constexpr std::uint32_t FILE_NOT_FOUND = 2;
    constexpr std::uint32_t INVALID_HANDLE = 6;
    FakeElevation refused;
    refused.error = FILE_NOT_FOUND;
    FakeElevation unreadable;
    unreadable.process.status = {INVALID_HANDLE, 0};
    for (auto [platform, code] : {std::pair{&refused, FILE_NOT_FOUND}, std::pair{&unreadable, INVALID_HANDLE}}) {
        try {
            run(*platform);
            ADD_FAILURE() << "no error for " << code;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), static_cast<int>(code));
        }
    }
}

}  // namespace
}  // namespace veldan::maintenance
