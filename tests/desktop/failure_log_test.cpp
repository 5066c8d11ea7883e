// What a failed start leaves behind: a growing log in the data directory and the message.
#include "desktop/failure_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "core/errors.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::desktop {
namespace {

namespace fs = std::filesystem;

TEST(StartupFailureLog, AppendsOneCrLfBlockPerFailure) {
    testing::TempDir data;
    const auto first = log_startup_failure(data.path(), core::BackupInputError("Recurso da interface incompleto: x"));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, data / "logs/falhas_inicializacao.log");
    const auto second = log_startup_failure(data.path(), std::system_error(2, std::generic_category(), "/x/ui"));
    EXPECT_EQ(second, first);

    const std::string text = testing::read_file(*first);
    const std::regex block(
        "\r\n=== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00 ===\r\n"
        "BackupInputError: Recurso da interface incompleto: x\r\n"
        "\r\n=== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00 ===\r\n"
        "OSError: /x/ui: No such file or directory\r\n");
    EXPECT_TRUE(std::regex_match(text, block)) << text;
}

TEST(StartupFailureLog, LinesInsideAMessageEndInCrLfToo) {
    testing::TempDir data;
    const auto path = log_startup_failure(data.path(), std::runtime_error("um\ndois"));
    ASSERT_TRUE(path);
    const std::string text = testing::read_file(*path);
    EXPECT_NE(text.find("runtime_error: um\r\ndois\r\n"), std::string::npos) << text;
}

TEST(StartupFailureLog, GivesNothingWhenTheDataDirectoryCannotTakeIt) {
    testing::TempDir data;
    testing::write_file(data / "logs", "a file where the folder should be");
    EXPECT_FALSE(log_startup_failure(data.path(), std::runtime_error("x")));
}

TEST(StartupFailureLog, UsesTheProgramsDataDirectory) {
    testing::TempDir local;
    const testing::EnvVar where("LOCALAPPDATA", local.path().string());
    const auto path = log_startup_failure(std::runtime_error("x"));
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_EQ(path->parent_path().parent_path().parent_path(), local.path());
}

TEST(StartupFailureMessage, NamesTheErrorAndWhereTheLogIs) {
    EXPECT_EQ(startup_failure_message(std::runtime_error("sem tela"), fs::path("/d/logs/falhas_inicializacao.log")),
              "Não foi possível iniciar o VELDAN Zud Iriza.\n\nruntime_error: sem tela\n\n"
              "Log: /d/logs/falhas_inicializacao.log");
    EXPECT_EQ(startup_failure_message(core::BackupInputError("x"), std::nullopt),
              "Não foi possível iniciar o VELDAN Zud Iriza.\n\nBackupInputError: x\n\n"
              "Log: não foi possível salvar o log");
}

TEST(StartupFailureLog, TimestampsCarryMicrosecondsUnlessThereAreNone) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1714564800)};
    EXPECT_EQ(log_timestamp(base), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(log_timestamp(base + microseconds(250000)), "2024-05-01T12:00:00.250000+00:00");
    EXPECT_EQ(log_timestamp(base + microseconds(7)), "2024-05-01T12:00:00.000007+00:00");
}

}  // namespace
}  // namespace veldan::desktop
