// veldan-cli audit and the page's audit call, on a real backup made by veldan-cli itself and then
// tampered with, as a client with a backup disk and no job history would run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli_process.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

class AuditCommand : public ::testing::Test {
protected:
    TempDir tree;
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (tree / "appdata").string()}};

    fs::path backup() const { return tree / "backup" / "Evento"; }

    // A verified backup of a small card; its job id.
    std::string backed_up() {
        write_file(tree / "card/DCIM/IMG_0001.JPG", std::string(200000, 'f'));
        write_file(tree / "card/DCIM/IMG_0002.JPG", "foto dois");
        fs::create_directories(tree / "backup");
        const auto queued = run_cli({"call", "queue",
                                     core::json_compact(Json{{"source", (tree / "card").string()},
                                                             {"primary", (tree / "backup").string()},
                                                             {"folder", "Evento"}}),
                                     "--wait"},
                                    env);
        EXPECT_EQ(queued.status, 0) << queued.err;
        return Json::parse(queued.lines().at(0))["data"]["job_id"];
    }

    static void flip_a_byte(const fs::path& file) {
        std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(1000);
        stream.put('g');
    }
};

TEST_F(AuditCommand, PassesAnIntactBackupAndNamesTheFileWhoseByteWasFlipped) {
    backed_up();
    const fs::path manifest = backup() / "VELDAN_REPORT.json";
    const auto intact = run_cli({"audit", manifest.string()}, env);
    EXPECT_EQ(intact.status, 0) << intact.out << intact.err;
    EXPECT_TRUE(intact.out.starts_with("AUDITORIA OK: 2 cópias conferidas, 2 OK, 0 com divergência.\n"))
        << intact.out;
    // Reading every copy again takes a while on a real backup: the operator sees it start.
    EXPECT_TRUE(intact.err.starts_with("Conferindo 1/2: DCIM/IMG_0001.JPG\n")) << intact.err;
    const fs::path results = tree / "appdata/VELDAN/auditorias";
    EXPECT_EQ(std::distance(fs::directory_iterator(results), fs::directory_iterator()), 2);

    flip_a_byte(backup() / "DCIM/IMG_0001.JPG");
    const auto tampered = run_cli({"audit", manifest.string(), "--out", (tree / "meus").string()}, env);
    EXPECT_EQ(tampered.status, 1) << tampered.err;
    const auto lines = tampered.lines();
    ASSERT_GE(lines.size(), 2u) << tampered.out;
    EXPECT_EQ(lines[0], "HASH_DIVERGENTE  DCIM/IMG_0001.JPG  em " + backup().string() +
                            ": SHA-256 não coincide com manifesto");
    EXPECT_EQ(lines[1], "AUDITORIA COM DIVERGÊNCIAS: 2 cópias conferidas, 1 OK, 1 com divergência.");
    EXPECT_EQ(std::distance(fs::directory_iterator(tree / "meus"), fs::directory_iterator()), 2);
}

// Whoever holds a copy of the backup, or the disk on another mount point, audits what they hold.
TEST_F(AuditCommand, AuditsTheFolderThatHoldsTheManifestWhereverItIs) {
    backed_up();
    const fs::path copy = tree / "cliente" / "Evento";
    fs::create_directories(copy.parent_path());
    fs::copy(backup(), copy, fs::copy_options::recursive);
    fs::remove(copy / "DCIM/IMG_0002.JPG");
    const auto copied = run_cli({"audit", (copy / "VELDAN_REPORT.json").string()}, env);
    EXPECT_EQ(copied.status, 1) << copied.out << copied.err;
    ASSERT_GE(copied.lines().size(), 2u) << copied.out;
    EXPECT_EQ(copied.lines()[0], "AUSENTE  DCIM/IMG_0002.JPG  em " + copy.string() + ": Arquivo não encontrado no destino");
    EXPECT_EQ(copied.lines()[1], "AUDITORIA COM DIVERGÊNCIAS: 2 cópias conferidas, 1 OK, 1 com divergência.");

    fs::rename(tree / "backup", tree / "montado");
    const auto moved = run_cli({"audit", (tree / "montado/Evento/VELDAN_REPORT.json").string()}, env);
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_TRUE(moved.out.starts_with("AUDITORIA OK: 2 cópias conferidas, 2 OK, 0 com divergência.\n")) << moved.out;
}

// A name with a NUL is one error among the entries; its control characters are shown, not sent
// to the terminal.
TEST_F(AuditCommand, ANameWithControlCharactersIsOneErrorShownAsText) {
    backed_up();
    const fs::path manifest = backup() / "VELDAN_REPORT.json";
    Json document = Json::parse(read_file(manifest));
    Json row = document["files"][0];
    row["relative"] = std::string("a\x1b[2Jb") + '\0' + "c";
    document["files"].push_back(row);
    document["inventory"].push_back({{"relative", row["relative"]}, {"size", 1}, {"modified_ns", 0}});
    write_file(manifest, core::json_pretty(document));

    const auto result = run_cli({"audit", manifest.string()}, env);

    EXPECT_EQ(result.status, 1) << result.err;
    ASSERT_GE(result.lines().size(), 2u) << result.out;
    EXPECT_EQ(result.lines()[0], "ERRO  a^[[2Jb^@c  em " + backup().string() + ": Caminho inseguro no manifesto");
    EXPECT_EQ(result.lines()[1], "AUDITORIA COM DIVERGÊNCIAS: 3 cópias conferidas, 2 OK, 1 com divergência.");
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
}

TEST_F(AuditCommand, AManifestItCannotReadOrDoesNotKnowIsAUsageFailure) {
    write_file(tree / "other.json", R"({"app": "Outro", "format_version": 1, "files": [], "destinations": []})");
    write_file(tree / "broken.json", "{bad");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"audit", (tree / "other.json").string()},
         "Manifesto não auditado: Relatório não reconhecido como manifesto VELDAN/KARSIV.\n"},
        {{"audit", (tree / "missing.json").string()},
         "Manifesto não auditado: Não foi possível ler o manifesto " + (tree / "missing.json").string() +
             ": não encontrado (No such file or directory).\n"},
        {{"audit", (tree / "broken.json").string()},
         "Manifesto não auditado: Manifesto ilegível: JSON inválido na linha 1, coluna 2.\n"},
        {{"audit"}, "Uso:\n"},
        {{"audit", "a.json", "b.json"}, "Uso:\n"},
        {{"audit", "a.json", "--out"}, "Uso:\n"},
    };
    for (const auto& [args, message] : cases) {
        const auto result = run_cli(args, env);
        EXPECT_EQ(result.status, 2) << args.back();
        EXPECT_TRUE(result.err.starts_with(message)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fs::exists(tree / "appdata/VELDAN/auditorias"));
}

TEST_F(AuditCommand, ThePageCallAuditsTheJobsOwnManifestSnapshots) {
    const std::string id = backed_up();
    const auto intact = run_cli({"call", "audit", id}, env);
    EXPECT_EQ(intact.status, 0) << intact.err;
    const Json summary = Json::parse(intact.lines().at(0))["data"];
    EXPECT_EQ(summary["checked"], 2);
    EXPECT_EQ(summary["ok_count"], 2);
    EXPECT_EQ(summary["counts"], Json({{"OK", 2}}));
    EXPECT_EQ(summary["reports"].size(), 2u);

    fs::remove(backup() / "DCIM/IMG_0002.JPG");
    const Json after = Json::parse(run_cli({"call", "audit", id}, env).lines().at(0))["data"];
    EXPECT_EQ(after["failed"], 1);
    EXPECT_EQ(after["counts"], Json({{"OK", 1}, {"AUSENTE", 1}}));

    EXPECT_EQ(run_cli({"call", "audit", "nope"}, env).out, "{\"ok\": false, \"error\": \"'nope'\"}\n");
}

}  // namespace
}  // namespace veldan::testing
