// The updater against a real HTTPS server on this machine: sources that fail one after the
// other, redirections, oversized and tampered downloads, and where the verified package lands.
#include "maintenance/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "core/sha256.hpp"
#include "fake_update_platform.hpp"
#include "local_https.hpp"
#include "support/temp_dir.hpp"

namespace veldan::maintenance {
namespace {

using core::Json;
namespace fs = std::filesystem;
using testing::MIRROR;
using testing::SITE;
using testing::STRANGER;

const std::string PACKAGE = "veldan package bytes";

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testing::LocalHttps(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        platform.exe = temp / "app" / "VELDAN.exe";
        testing::write_file(platform.exe, "running");
        platform.release = temp / "release.json";
        testing::write_file(platform.release, R"({"version": "0.11.2", "build": 7})");
    }

    static std::string serve(const std::string& path, const std::string& body) {
        testing::write_file(server_->root() / path, body);
        return server_->url(SITE, "/" + path);
    }

    static Json manifest(const Json& version, Json build, const std::string& name, const std::string& body,
                         Json bytes = nullptr) {
        Json entry{{"kind", "exe"}, {"name", name}, {"sha256", core::sha256_hex(body)}};
        if (!bytes.is_null()) entry["bytes"] = bytes;
        Json out{{"app", "VELDAN Zud Iriza"}, {"version", version}};
        if (!build.is_null()) out["build"] = build;
        out["date"] = "2026-12-01";
        out["notes"] = "Correções de <b>cópia</b>.";
        out["files"] = Json::array({entry});
        return out;
    }

    Updater updater(std::vector<std::string> sources) const { return Updater(server_->config(std::move(sources)), platform); }

    std::string error_of(const std::function<void()>& run) const {
        try {
            run();
        } catch (const core::UpdateError& error) {
            return error.what();
        }
        return "(sem erro)";
    }

    inline static testing::LocalHttps* server_ = nullptr;
    testing::TempDir temp;
    mutable FakeUpdatePlatform platform;
};

TEST_F(UpdaterTest, ReportsANewerVersionWithItsNotes) {
    const std::string url = serve("a/release-manifest.json", manifest("0.11.2", 8, "veldan.exe", PACKAGE).dump());
    const Json result = updater({url}).check();
    EXPECT_EQ(result["available"], true);
    EXPECT_EQ(result["current"], "v0.11.2 (build 0007)");
    EXPECT_EQ(result["latest"], "v0.11.2 (build 0008)");
    EXPECT_EQ(result["notes"], "Correções de <b>cópia</b>.");
    EXPECT_EQ(result["date"], "2026-12-01");
    EXPECT_EQ(result["source"], url);
    EXPECT_EQ(result["kind"], "standalone");
    EXPECT_EQ(result["can_install"], true);
    EXPECT_EQ(result["manifest"]["base_url"], server_->url(SITE, "/a/"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "current", "latest", "notes", "date", "source", "kind",
                                              "can_install", "manifest"}));
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().find("VELDAN-Updater"), std::string::npos);
}

TEST_F(UpdaterTest, ComparesVersionsWithAndWithoutBuild) {
    struct Case {
        Json version, build;
        bool available;
        const char* latest;
    };
    const Case cases[] = {
        {"0.11.1", 99, false, "v0.11.1 (build 0099)"},
        {"v0.12.0 (build 0008)", nullptr, true, "v0.12.0 (build 0008)"},
        {"0.11.2", 7, false, "v0.11.2 (build 0007)"},
    };
    for (const auto& c : cases) {
        const std::string url = serve("versions.json", manifest(c.version, c.build, "veldan.exe", PACKAGE).dump());
        const Json result = updater({url}).check();
        EXPECT_EQ(result["available"], c.available) << c.version;
        EXPECT_EQ(result["latest"], c.latest) << c.version;
        EXPECT_EQ(result["can_install"], c.available) << c.version;
    }
}

TEST_F(UpdaterTest, WithoutAReleaseRecordEveryVersionIsNewerButADevelopmentRunCannotInstall) {
    fs::remove(platform.release);
    platform.development = true;
    const std::string url = serve("old.json", manifest("0.0.1", 1, "veldan.exe", PACKAGE).dump());
    const Json result = updater({url}).check();
    EXPECT_EQ(result["current"], "v0.0.0 (build 0000)");
    EXPECT_EQ(result["available"], true);
    EXPECT_EQ(result["kind"], "dev");
    EXPECT_EQ(result["can_install"], false);

    platform.development = false;
    platform.windows = false;
    EXPECT_EQ(updater({url}).check()["can_install"], false);
}

TEST_F(UpdaterTest, OnLinuxOnlyAReleaseWithADebianPackageCanBeInstalled) {
    platform.windows = false;
    EXPECT_EQ(updater({}).install_kind(), "deb");
    const std::string without = serve("exe-only.json", manifest("0.12.0", 1, "veldan.exe", PACKAGE).dump());
    const Json exe_only = updater({without}).check();
    EXPECT_EQ(exe_only["kind"], "deb");
    EXPECT_EQ(exe_only["available"], true);
    EXPECT_EQ(exe_only["can_install"], false);

    // Named as CPack names it, without a kind: the name tells.
    Json published = manifest("0.12.0", 1, "veldan_0.12.0_build_0001_amd64.deb", PACKAGE);
    published["files"][0].erase("kind");
    const std::string with = serve("deb/release-manifest.json", published.dump());
    serve("deb/veldan_0.12.0_build_0001_amd64.deb", PACKAGE);
    const Updater up = updater({with});
    const Json found = up.check();
    EXPECT_EQ(found["can_install"], true);
    const fs::path package = up.fetch_package(found["manifest"], "deb", temp / "pacote");
    EXPECT_EQ(package, temp / "pacote" / "veldan_0.12.0_build_0001_amd64.deb");
    EXPECT_EQ(testing::read_file(package), PACKAGE);
}

TEST_F(UpdaterTest, ASilentFirstSourceGivesWayToTheSecond) {
    const std::string second = server_->url(MIRROR, "/m/release-manifest.json");
    serve("m/release-manifest.json", manifest("0.12.0", 1, "veldan.exe", PACKAGE).dump());
    const Json result = updater({server_->url(SITE, "/hang/release-manifest.json"), second}).check();
    EXPECT_EQ(result["source"], second);
    EXPECT_EQ(result["latest"], "v0.12.0 (build 0001)");
}

TEST_F(UpdaterTest, WhenEverySourceFailsBothHostsAreNamedInOrder) {
    const std::string message = error_of([&] {
        updater({server_->url(SITE, "/missing.json"), server_->url(MIRROR, "/hang/x.json")}).check();
    });
    EXPECT_TRUE(message.starts_with("Não foi possível consultar atualizações: updates.test: ")) << message;
    EXPECT_NE(message.find("404"), std::string::npos) << message;
    EXPECT_NE(message.find(" | mirror.test: "), std::string::npos) << message;
}

TEST_F(UpdaterTest, RedirectionsAreFollowedOnlyToAllowedHosts) {
    serve("r/release-manifest.json", manifest("0.12.0", 2, "veldan.exe", PACKAGE).dump());
    const std::string to_mirror =
        server_->url(SITE, "/redirect/" + std::string(MIRROR) + ":" + std::to_string(server_->port()) +
                               "/r/release-manifest.json");
    EXPECT_EQ(updater({to_mirror}).fetch_manifest(to_mirror)["build"], 2);

    const std::string to_stranger =
        server_->url(SITE, "/redirect/" + std::string(STRANGER) + ":" + std::to_string(server_->port()) +
                               "/r/release-manifest.json");
    EXPECT_EQ(error_of([&] { updater({}).fetch_manifest(to_stranger); }),
              "Endereço de atualização não autorizado: evil.test");
    for (const auto& request : server_->requests()) EXPECT_FALSE(request.starts_with(STRANGER)) << request;

    // A loop of redirections ends after a bounded number of hops.
    const std::string loop = server_->url(SITE, "/redirect/" + std::string(SITE) + ":" +
                                                    std::to_string(server_->port()) + "/redirect/" + SITE + ":" +
                                                    std::to_string(server_->port()) + "/x");
    auto config = server_->config({});
    config.max_redirects = 0;
    EXPECT_EQ(error_of([&] { Updater(config, platform).fetch_manifest(loop); }),
              "Redirecionamentos demais ao consultar atualizações.");
}

TEST_F(UpdaterTest, RefusesAddressesOutsideHttpsAndTheAllowedHosts) {
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {server_->url(STRANGER, "/x.json"), "Endereço de atualização não autorizado: evil.test"},
        {"http://updates.test/x.json",
         "Endereço de atualização não autorizado: updates.test (somente endereços HTTPS são aceitos)"},
        {"ftp://evil.test/x.json",
         "Endereço de atualização não autorizado: evil.test (somente endereços HTTPS são aceitos)"},
        {"https://sub.updates.test/x.json", "Endereço de atualização não autorizado: sub.updates.test"},
        {"https://updates.test@evil.test/x.json", "Endereço de atualização não autorizado: evil.test"},
        {"nada", "Endereço de atualização não autorizado: nada (somente endereços HTTPS são aceitos)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { updater({}).fetch_manifest(c.url); }), c.error) << c.url;
}

TEST_F(UpdaterTest, AServerTheCertificateAuthorityDoesNotVouchForIsRefused) {
    auto config = server_->config({});
    config.ca_bundle = temp / "other-ca.pem";
    fs::copy_file("/etc/ssl/certs/ca-certificates.crt", config.ca_bundle);
    const std::string url = serve("trusted.json", manifest("0.12.0", 1, "veldan.exe", PACKAGE).dump());
    const std::string message = error_of([&] { Updater(config, platform).fetch_manifest(url); });
    EXPECT_TRUE(message.starts_with("Certificado do servidor de atualização não reconhecido em " + url + " (SSL"))
        << message;
}

TEST_F(UpdaterTest, DownloadFailuresSayWhatFailedAndWhereInPortuguese) {
    serve("f/veldan.exe", PACKAGE);
    const struct {
        const char* folder;
        std::string sentence;
        const char* client_words;
    } cases[] = {
        {"/nowhere/", "O servidor de atualização respondeu com o erro HTTP 404 em ", "404"},
        {"/short/f/", "A conexão com o servidor de atualização caiu antes do fim da transferência em ",
         "50000 bytes remaining"},
    };
    for (const auto& c : cases) {
        Json published = manifest("0.12.0", 8, "veldan.exe", PACKAGE);
        published["base_url"] = server_->url(SITE, c.folder);
        const fs::path folder = temp / "failed";
        const std::string message = error_of([&] { updater({}).download(published, "standalone", folder); });
        const std::string where = published["base_url"].get<std::string>() + "veldan.exe (";
        EXPECT_TRUE(message.starts_with(c.sentence + where)) << message;
        EXPECT_NE(message.find(c.client_words), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(")")) << message;
        EXPECT_TRUE(testing::list_tree(folder).empty()) << message;
    }
}

TEST_F(UpdaterTest, AManifestOverTheLimitIsRefused) {
    Json big = manifest("0.12.0", 1, "veldan.exe", PACKAGE);
    big["notes"] = std::string(524288, 'x');
    const std::string url = serve("big.json", big.dump());
    EXPECT_EQ(error_of([&] { updater({url}).fetch_manifest(url); }), "Manifesto de atualização grande demais.");
}

TEST_F(UpdaterTest, DownloadsTheVerifiedPackageIntoTheVersionsFolder) {
    serve("d/veldan.exe", PACKAGE);
    const std::string url = serve("d/release-manifest.json",
                                  manifest("0.12.0", 8, "veldan.exe", PACKAGE, PACKAGE.size()).dump());
    const Updater up = updater({url});
    const Json found = up.fetch_manifest(url);
    const fs::path folder = Updater::download_folder(temp / "data", found);
    EXPECT_EQ(folder, temp / "data" / "atualizacoes" / "v0.12.0_build_0008");
    const fs::path package = up.download(found, "standalone", folder);
    EXPECT_EQ(package, folder / "veldan.exe");
    EXPECT_EQ(testing::read_file(package), PACKAGE);
    EXPECT_EQ(testing::list_tree(folder), std::vector<std::string>{"veldan.exe"});
}

TEST_F(UpdaterTest, ALinkPlantedAtThePartialNameIsNeverWrittenThrough) {
    serve("l/veldan.exe", PACKAGE);
    Json published = manifest("0.12.0", 8, "veldan.exe", PACKAGE);
    published["base_url"] = server_->url(SITE, "/l/");
    const fs::path outside = temp / "outside.exe";
    testing::write_file(outside, "fora da pasta");
    const fs::path folder = temp / "data" / "atualizacoes" / "v0.12.0_build_0008";
    fs::create_directories(folder);

    fs::create_symlink(outside, folder / "veldan.exe.partial");
    EXPECT_EQ(updater({}).download(published, "standalone", folder), folder / "veldan.exe");
    EXPECT_EQ(testing::read_file(folder / "veldan.exe"), PACKAGE);
    EXPECT_FALSE(fs::is_symlink(folder / "veldan.exe"));

    // Also when the download then fails, and when the link leads nowhere yet.
    published["files"][0]["sha256"] = core::sha256_hex("outro conteúdo");
    fs::remove(folder / "veldan.exe");
    for (const fs::path& target : {outside, temp / "not-yet.exe"}) {
        fs::create_symlink(target, folder / "veldan.exe.partial");
        EXPECT_EQ(error_of([&] { updater({}).download(published, "standalone", folder); }),
                  "SHA-256 do download não confere com o publicado. Atualização cancelada.");
        EXPECT_TRUE(testing::list_tree(folder).empty()) << target;
    }
    EXPECT_EQ(testing::read_file(outside), "fora da pasta");
    EXPECT_FALSE(fs::exists(temp / "not-yet.exe"));
}

TEST_F(UpdaterTest, TamperedDownloadsLeaveNothingBehind) {
    serve("t/veldan.exe", PACKAGE);
    const std::string sha_message = "SHA-256 do download não confere com o publicado. Atualização cancelada.";
    const std::string size_message = "Tamanho do download não confere com o publicado.";
    const struct {
        const char* what;
        std::string published_body;
        Json bytes;
        std::string error;
    } cases[] = {
        {"hash", "outro conteúdo", nullptr, sha_message},
        {"size", PACKAGE, PACKAGE.size() + 1, size_message},
        {"both", "outro conteúdo", PACKAGE.size() + 1, sha_message},
    };
    for (const auto& c : cases) {
        Json published = manifest("0.12.0", 8, "veldan.exe", c.published_body, c.bytes);
        published["base_url"] = server_->url(SITE, "/t/");
        const fs::path folder = temp / c.what;
        EXPECT_EQ(error_of([&] { updater({}).download(published, "standalone", folder); }), c.error) << c.what;
        EXPECT_TRUE(testing::list_tree(folder).empty()) << c.what;
    }
}

TEST_F(UpdaterTest, AnEndlessDownloadStopsJustPastTheLimitWithoutAPartialFile) {
    Json published = manifest("0.12.0", 8, "veldan.exe", PACKAGE);
    published["base_url"] = server_->url(SITE, "/endless/");
    const fs::path folder = temp / "endless";
    EXPECT_EQ(error_of([&] { updater({}).download(published, "standalone", folder); }),
              "Download de atualização maior que o permitido.");
    EXPECT_TRUE(testing::list_tree(folder).empty());
}

TEST_F(UpdaterTest, AVersionWithAPathInItStaysInsideTheDownloadsFolder) {
    serve("p/veldan.exe", PACKAGE);
    const std::string url = serve("p/release-manifest.json", manifest("1.0.0/../../x", 3, "veldan.exe", PACKAGE).dump());
    const Updater up = updater({url});
    const Json found = up.fetch_manifest(url);
    const fs::path data = temp / "data";
    const fs::path package = up.download(found, "standalone", Updater::download_folder(data, found));
    EXPECT_EQ(package, data / "atualizacoes" / "v1.0.0_build_0003" / "veldan.exe");
    EXPECT_EQ(testing::list_tree(temp / "data"),
              (std::vector<std::string>{"atualizacoes", "atualizacoes/v1.0.0_build_0003",
                                        "atualizacoes/v1.0.0_build_0003/veldan.exe"}));
}

TEST_F(UpdaterTest, APackageWithoutTheRunningSignatureIsDeleted) {
    serve("s/veldan.exe", PACKAGE);
    Json published = manifest("0.12.0", 8, "veldan.exe", PACKAGE);
    published["base_url"] = server_->url(SITE, "/s/");
    const fs::path folder = temp / "signed";
    const fs::path package = folder / "veldan.exe";
    const std::string refused =
        "A atualização não tem a mesma assinatura digital da versão instalada. Atualização bloqueada.";
    const struct {
        const char* running;
        const char* update;
        bool accepted;
    } cases[] = {
        {"", "", true},
        {"AAAA", "AAAA", true},
        {"AAAA", "BBBB", false},
        {"AAAA", "", false},
    };
    for (const auto& c : cases) {
        platform.signatures.clear();
        platform.sign(platform.exe, c.running);
        platform.sign(package, c.update);
        const std::string message = error_of([&] { updater({}).fetch_package(published, "standalone", folder); });
        EXPECT_EQ(message, c.accepted ? "(sem erro)" : refused) << c.running << " " << c.update;
        EXPECT_EQ(fs::exists(package), c.accepted) << c.running << " " << c.update;
    }
    // A signed program whose package's signature cannot be read refuses it too.
    platform.signatures.erase(package.string());
    EXPECT_EQ(error_of([&] { updater({}).fetch_package(published, "standalone", folder); }), refused);
}

TEST_F(UpdaterTest, TheInstallKindFollowsTheExecutablesFolder) {
    EXPECT_EQ(updater({}).install_kind(), "standalone");
    testing::write_file(platform.exe.parent_path() / "UNINS000.EXE", "");
    EXPECT_EQ(updater({}).install_kind(), "installed");
    testing::write_file(platform.exe.parent_path() / "portable.flag", "");
    EXPECT_EQ(updater({}).install_kind(), "portable");
    platform.development = true;
    EXPECT_EQ(updater({}).install_kind(), "dev");
}

}  // namespace
}  // namespace veldan::maintenance
