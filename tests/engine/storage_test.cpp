#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "engine/storage.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::make_fifo;
using testing::TempDir;
using testing::write_file;

// An installation folder beside a LOCALAPPDATA folder and a home folder, all temporary.
class DataDirTest : public ::testing::Test {
protected:
    TempDir tree;
    const fs::path install = tree / "install";
    const fs::path appdata = tree / "appdata";
    EnvVar home{"HOME", (tree / "home").string()};

    DataDirTest() { fs::create_directories(install); }
};

TEST_F(DataDirTest, PortableFlagBesideTheExecutableKeepsTheDataThere) {
    write_file(install / "portable.flag", "");
    EXPECT_EQ(locate_data_dir(install, appdata.string()), install / "data");
    // Locating creates nothing.
    EXPECT_FALSE(fs::exists(install / "data"));
}

TEST_F(DataDirTest, OnlyARegularFileCountsAsPortableFlag) {
    fs::create_directory(install / "portable.flag");
    EXPECT_EQ(locate_data_dir(install, appdata.string()), appdata / "VELDAN");

    fs::remove(install / "portable.flag");
    make_fifo(install / "portable.flag");
    EXPECT_EQ(locate_data_dir(install, appdata.string()), appdata / "VELDAN");
}

TEST_F(DataDirTest, WithoutPortableFlagTheDataGoesToLocalAppData) {
    EXPECT_EQ(locate_data_dir(install, appdata.string()), appdata / "VELDAN");
    // Running from source: there is no executable folder to look at.
    write_file(install / "portable.flag", "");
    EXPECT_EQ(locate_data_dir(std::nullopt, appdata.string()), appdata / "VELDAN");
}

TEST_F(DataDirTest, UnsetOrEmptyLocalAppDataFallsBackToTheHomeFolder) {
    const fs::path fallback = tree / "home" / ".local" / "share" / "VELDAN";
    EXPECT_EQ(locate_data_dir(install, std::nullopt), fallback);
    EXPECT_EQ(locate_data_dir(install, ""), fallback);
}

TEST_F(DataDirTest, DataDirIsCreatedWithItsParentsOnEveryCall) {
    EnvVar local("LOCALAPPDATA", (appdata / "deep" / "er").string());
    const fs::path first = data_dir();
    EXPECT_EQ(first, appdata / "deep" / "er" / "VELDAN");
    EXPECT_TRUE(fs::is_directory(first));
    // An existing folder is fine.
    EXPECT_EQ(data_dir(), first);

    // Evaluated again on every call: a moved LOCALAPPDATA moves the data directory.
    EnvVar moved("LOCALAPPDATA", (tree / "elsewhere").string());
    EXPECT_EQ(data_dir(), tree / "elsewhere" / "VELDAN");
    EXPECT_TRUE(fs::is_directory(tree / "elsewhere" / "VELDAN"));
}

TEST_F(DataDirTest, DataDirWithoutLocalAppDataIsCreatedInTheHomeFolder) {
    EnvVar local("LOCALAPPDATA", "");
    EXPECT_EQ(data_dir(), tree / "home" / ".local" / "share" / "VELDAN");
    EXPECT_TRUE(fs::is_directory(tree / "home" / ".local" / "share" / "VELDAN"));
}

TEST_F(DataDirTest, FolderThatCannotBeCreatedIsAnIoError) {
    write_file(tree / "blocked", "a file where a folder should go");
    EnvVar local("LOCALAPPDATA", (tree / "blocked").string());
    try {
        data_dir();
        FAIL() << "a data directory was returned below a file";
    } catch (const core::BackupInputError& error) {
        FAIL() << "the system's error must reach the caller unchanged, got: " << error.what();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTDIR);
    }
}

}  // namespace
}  // namespace veldan::engine
