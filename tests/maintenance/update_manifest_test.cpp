// Reading published manifests: versions and builds, the package for each kind of installation,
// and the download folder's name.
#include "maintenance/update_manifest.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace veldan::maintenance {
namespace {

using core::Json;

const std::string SHA(64, 'a');
const std::string URL = "https://updates.test/downloads/release-manifest.json";

std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const core::UpdateError& error) {
        return error.what();
    }
    return "(sem erro)";
}

TEST(VersionKey, ComparesNumbersThenBuild) {
    struct Case {
        Json version, build;
        VersionKey key;
    };
    const Case cases[] = {
        {"0.11.2", 8, {0, 11, 2, 8}},
        {"v0.12.0 (build 0008)", nullptr, {0, 12, 0, 0}},
        {"release 10.0.1-rc", "", {10, 0, 1, 0}},
        {"1.2.3", "0042", {1, 2, 3, 42}},
        {"1.0.0/../../x", 3, {1, 0, 0, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(version_key(c.version, c.build), c.key) << c.version;
    EXPECT_GT(version_key("0.11.2", 8), version_key("0.11.2", 7));
    EXPECT_LT(version_key("0.11.1", 99), version_key("0.11.2", 7));
    EXPECT_GT(version_key("0.10.0", 1), version_key("0.9.99", 1));
    EXPECT_EQ(error_of([] { version_key("1.2", 5); }), "Versão inválida no manifesto: '1.2'");
    EXPECT_EQ(error_of([] { version_key("99999999999999999999.0.0", 5); }),
              "Versão inválida no manifesto: '99999999999999999999.0.0'");
}

TEST(Label, PadsTheBuildToFourDigits) {
    EXPECT_EQ(label(Json{{"version", "0.12.0"}, {"build", 8}}), "v0.12.0 (build 0008)");
    EXPECT_EQ(label(Json{{"version", "1.0.0"}, {"build", 12345}}), "v1.0.0 (build 12345)");
    EXPECT_EQ(label(Json{{"version", "0.0.0"}, {"build", 0}}), "v0.0.0 (build 0000)");
}

TEST(ReadManifest, CompletesTheBuildFromTheVersionAndAddsTheBaseAddress) {
    const Json manifest = read_manifest(R"j({"version": "v0.12.0 (build 0008)", "files": []})j", URL);
    EXPECT_EQ(manifest["version"], "0.12.0");
    EXPECT_EQ(manifest["build"], 8);
    EXPECT_EQ(manifest["base_url"], "https://updates.test/downloads/");

    const Json with_build = read_manifest(R"({"version": "0.11.2", "build": 8, "files": []})", URL);
    EXPECT_EQ(with_build["version"], "0.11.2");
    EXPECT_EQ(with_build["build"], 8);
}

TEST(ReadManifest, RefusesWhatItCannotUse) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {R"([1, 2])", "Manifesto de atualização inválido."},
        {R"({"version": "1.0.0", "build": 1, "files": {}})", "Manifesto de atualização inválido."},
        {R"({"version": "1.0.0", "build": 1})", "Manifesto de atualização inválido."},
        {R"({"version": "1.0.0", "files": []})", "Manifesto sem versão reconhecível."},
        {R"({"files": []})", "Manifesto sem versão reconhecível."},
        {R"({"version": "1.2", "build": 4, "files": []})", "Versão inválida no manifesto: '1.2'"},
        {R"({"version": "1.0.0", "build": "quatro", "files": []})", "Manifesto de atualização inválido."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_manifest(c.body, URL); }), c.error) << c.body;
    const std::string unreadable = error_of([] { read_manifest("{not json", URL); });
    EXPECT_TRUE(unreadable.starts_with("Manifesto de atualização ilegível em " + std::string(URL) + " (")) << unreadable;
}

TEST(ReleaseNotes, AreCutToSixThousandCharacters) {
    std::string long_notes;
    for (int i = 0; i < 6001; ++i) long_notes += "é";
    const std::string notes = release_notes(Json{{"notes", long_notes}});
    EXPECT_EQ(notes, long_notes.substr(0, 12000));
    EXPECT_EQ(release_notes(Json{{"notes", nullptr}}), "");
    EXPECT_EQ(release_notes(Json::object()), "");
}

Json files(Json entries) { return Json{{"version", "0.12.0"}, {"build", 8}, {"files", std::move(entries)}}; }

TEST(PickFile, TakesTheFirstEntryOfTheWantedKind) {
    const Json manifest = files(Json::array({
        {{"name", "VELDAN_Portable_0.12.0.zip"}, {"sha256", SHA}},
        {{"name", "VELDAN_Pro_Suite_0.12.0_build_0008_Setup.exe"}, {"sha256", SHA}, {"bytes", 10}},
        {{"name", "veldan.EXE"}, {"sha256", SHA}},
        {{"kind", "exe"}, {"name", "second.exe"}, {"sha256", SHA}},
        {{"name", "veldan_0.12.0_build_0008_amd64.deb"}, {"sha256", SHA}},
    }));
    struct Case {
        const char* install_kind;
        const char* name;
    };
    const Case cases[] = {{"installed", "VELDAN_Pro_Suite_0.12.0_build_0008_Setup.exe"},
                          {"portable", "veldan.EXE"},
                          {"standalone", "veldan.EXE"},
                          {"dev", "veldan.EXE"},
                          {"deb", "veldan_0.12.0_build_0008_amd64.deb"}};
    for (const auto& c : cases) EXPECT_EQ(pick_file(manifest, c.install_kind).name, c.name) << c.install_kind;
    EXPECT_EQ(pick_file(manifest, "installed").bytes, 10u);
    EXPECT_EQ(pick_file(manifest, "installed").kind, "installer");
}

TEST(PickFile, RefusesABadFirstEntryEvenWhenALaterOneIsGood) {
    const std::string bad_entry = "Arquivo de atualização com nome ou SHA-256 inválido no manifesto.";
    const Json good{{"kind", "exe"}, {"name", "veldan.exe"}, {"sha256", SHA}};
    const Json bad[] = {
        {{"kind", "exe"}, {"name", "../veldan.exe"}, {"sha256", SHA}},
        {{"kind", "exe"}, {"name", "."}, {"sha256", SHA}},
        {{"kind", "exe"}, {"name", ".."}, {"sha256", SHA}},
        {{"kind", "exe"}, {"name", "veldan novo.exe"}, {"sha256", SHA}},
        {{"kind", "exe"}, {"name", std::string(121, 'a')}, {"sha256", SHA}},
        {{"kind", "exe"}, {"name", "veldan.exe"}, {"sha256", std::string(64, 'A')}},
        {{"kind", "exe"}, {"name", "veldan.exe"}, {"sha256", SHA + "0"}},
        {{"kind", "exe"}, {"name", 7}, {"sha256", SHA}},
    };
    for (const Json& entry : bad) {
        EXPECT_EQ(error_of([&] { pick_file(files(Json::array({entry, good})), "standalone"); }), bad_entry) << entry;
    }
    EXPECT_EQ(error_of([&] { pick_file(files(Json::array({good})), "installed"); }),
              "A versão publicada não contém o pacote para esta instalação.");
    EXPECT_EQ(error_of([&] { pick_file(files(Json::array({good})), "deb"); }),
              "A versão publicada não traz o pacote Debian (.deb): ela ainda não pode ser instalada neste Linux.");
}

TEST(DownloadFolderName, IsMadeOfTheParsedNumbersOnly) {
    EXPECT_EQ(download_folder_name(Json{{"version", "0.12.0"}, {"build", 8}}), "v0.12.0_build_0008");
    EXPECT_EQ(download_folder_name(Json{{"version", "1.0.0/../../x"}, {"build", 3}}), "v1.0.0_build_0003");
    EXPECT_EQ(download_folder_name(Json{{"version", "..\\..\\2.0.0 (build 5)"}, {"build", 5}}), "v2.0.0_build_0005");
}

}  // namespace
}  // namespace veldan::maintenance
