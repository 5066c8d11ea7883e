#include "core/release.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::core {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::TempDir;
using testing::write_file;

TEST(VersionLabel, BuildHasAtLeastFourDigits) {
    struct Case {
        std::string record;
        std::string label;
    };
    const std::vector<Case> cases = {
        {R"({"version": "0.11.2", "build": 7})", "v0.11.2 (build 0007)"},
        {R"({"version": "0.11.2", "build": 0})", "v0.11.2 (build 0000)"},
        {R"({"version": "1.0.0", "build": 12345})", "v1.0.0 (build 12345)"},
        {R"({"version": "2.3.4", "build": 65535, "commit": "abc", "commits": [], "date": "2025-01-05"})",
         "v2.3.4 (build 65535)"},
        // A file written on Windows may start with a byte-order mark.
        {"\xEF\xBB\xBF{\"version\": \"0.1.0\", \"build\": 3}", "v0.1.0 (build 0003)"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir / "release.json", c.record);
        EXPECT_EQ(version_label(dir / "release.json"), c.label) << c.record;
    }
}

TEST(VersionLabel, MissingRecordMeansAPendingVersion) {
    TempDir dir;
    EXPECT_EQ(version_label(dir / "release.json"), "Em validação · versão pendente");
    EXPECT_EQ(version_label(dir / "nenhuma" / "release.json"), "Em validação · versão pendente");
}

TEST(VersionLabel, RecordThatCannotBeUsedFails) {
    const std::vector<std::string> records = {
        "",
        "{\"version\": \"0.1.0\", \"build\": 7",
        "[\"0.1.0\", 7]",
        R"({"build": 7})",
        R"({"version": "0.1.0"})",
        R"({"version": 1, "build": 7})",
        R"({"version": "0.1.0", "build": "7"})",
        R"({"version": "0.1.0", "build": 7.5})",
        R"({"version": "0.1.0", "build": null})",
        R"({"version": "0.1.0", "build": 18446744073709551615})",
    };
    TempDir dir;
    for (const std::string& record : records) {
        write_file(dir / "release.json", record);
        EXPECT_THROW(version_label(dir / "release.json"), ReleaseFileError) << record;
    }
}

TEST(VersionLabel, FolderInThePlaceOfTheRecordIsAnError) {
    TempDir dir;
    fs::create_directory(dir / "release.json");
    EXPECT_THROW(version_label(dir / "release.json"), std::system_error);
}

TEST(ReleaseRecord, WrittenRecordReadsBackWhole) {
    ReleaseInfo info;
    info.version = "0.11.2";
    info.build = 7;
    info.commit = std::string(40, 'a');
    info.commits = {{std::string(40, 'b'), "feat: relatório em PDF"}, {std::string(40, 'c'), "fix: ejeção"}};
    info.date = "2025-01-05";

    const Json json = info;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "commit", "commits", "date"}));
    EXPECT_EQ(json_compact(json["commits"][0]), R"({"sha": ")" + std::string(40, 'b') +
                                                    R"(", "message": "feat: relatório em PDF"})");

    TempDir dir;
    write_file(dir / "release.json", json_pretty(json) + "\n");
    EXPECT_EQ(read_release(dir / "release.json"), info);
}

TEST(ReleaseRecord, OddOptionalMembersDoNotStopTheLabel) {
    TempDir dir;
    write_file(dir / "release.json",
               R"({"version": "0.2.0", "build": 9, "commit": 5, "commits": "x", "date": null})");
    const ReleaseInfo info = read_release(dir / "release.json");
    EXPECT_EQ(info.version, "0.2.0");
    EXPECT_EQ(info.build, 9);
    EXPECT_EQ(info.commit, "");
    EXPECT_TRUE(info.commits.empty());
    EXPECT_EQ(info.date, "");
}

TEST(ResourceFolder, DevelopmentRunUsesTheSourceTree) {
    EnvVar unset("VELDAN_RESOURCES", std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(resource_folder() / "core" / "release.hpp")) << resource_folder();
    EXPECT_EQ(resource("ui/index.html"), resource_folder() / "ui" / "index.html");

    EnvVar empty("VELDAN_RESOURCES", "");
    EXPECT_TRUE(fs::is_regular_file(resource("core/release.hpp")));
}

TEST(ResourceFolder, InstalledTreeIsFoundBesideItsExecutableWhereverItIsMoved) {
    EnvVar unset("VELDAN_RESOURCES", std::nullopt);
    TempDir dir;
    fs::create_directories(dir / "usr" / "bin");
    fs::create_directories(dir / "usr" / "share" / "veldan");
    ResourceLocation found = locate_resources(dir / "usr" / "bin" / "veldan-cli");
    EXPECT_EQ(found.folder, dir / "usr" / "share" / "veldan");
    EXPECT_EQ(found.source, ResourceSource::installed);

    fs::create_directories(dir / "opt");
    fs::rename(dir / "usr", dir / "opt" / "veldan");
    found = locate_resources(dir / "opt" / "veldan" / "bin" / "veldan");
    EXPECT_EQ(found.folder, dir / "opt" / "veldan" / "share" / "veldan");
    EXPECT_EQ(found.source, ResourceSource::installed);

    EnvVar resources("VELDAN_RESOURCES", (dir / "elsewhere").string());
    found = locate_resources(dir / "opt" / "veldan" / "bin" / "veldan");
    EXPECT_EQ(found.folder, dir / "elsewhere");
    EXPECT_EQ(found.source, ResourceSource::environment);
}

TEST(ResourceFolder, WithoutAnInstalledTreeTheSourceTreeAnswers) {
    EnvVar unset("VELDAN_RESOURCES", std::nullopt);
    TempDir dir;
    fs::create_directories(dir / "build" / "cli");
    // A share/veldan folder in the working directory is no installation.
    fs::create_directories(dir / "share" / "veldan");
    const fs::path start = fs::current_path();
    fs::current_path(dir / "build");
    for (const fs::path& executable : {dir / "build" / "cli" / "veldan-cli", fs::path()}) {
        const ResourceLocation found = locate_resources(executable);
        EXPECT_EQ(found.source, ResourceSource::source_tree) << executable;
        EXPECT_TRUE(fs::is_regular_file(found.folder / "core" / "release.hpp")) << found.folder;
    }
    fs::current_path(start);
    EXPECT_TRUE(development_run());
}

TEST(ResourceFolder, EnvironmentNamesAnInstalledFolder) {
    TempDir dir;
    EnvVar resources("VELDAN_RESOURCES", dir.path().string());
    EXPECT_EQ(resource_folder(), dir.path());
    EXPECT_EQ(resource("assets/veldan-symbol.svg"), dir / "assets" / "veldan-symbol.svg");

    EXPECT_EQ(version_label(), "Em validação · versão pendente");
    write_file(dir / "release.json", R"({"version": "0.11.2", "build": 7})");
    EXPECT_EQ(version_label(), "v0.11.2 (build 0007)");
}

}  // namespace
}  // namespace veldan::core
