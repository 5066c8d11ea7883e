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

// A job copied to a primary folder and two more leaves a history in each; whoever receives one
// of those disks checks it by its history alone, as another tool would, and can seal it.
TEST_F(AuditCommand, AuditsABackupFolderByItsHistoryAndSealsItOnlyWhenAsked) {
    write_file(tree / "card/DCIM/IMG_0001.JPG", std::string(200000, 'f'));
    write_file(tree / "card/DCIM/IMG_0002.JPG", "foto dois");
    for (const char* name : {"principal", "b", "c"}) fs::create_directories(tree / name);
    const auto run = run_cli({"backup", (tree / "card").string(), "--primary", (tree / "principal").string(), "--dest",
                              (tree / "b").string(), "--dest", (tree / "c").string(), "--folder", "Evento",
                              "--client", "Ana", "--operator", "Rui", "--mhl", "md5"},
                             env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The primary folder is sealed by the copy from the card; the other two carry that history
    // on and add the generation of their own final check on top.
    for (const auto& [name, generations] : std::vector<std::pair<std::string, std::size_t>>{
             {"principal", 1}, {"b", 2}, {"c", 2}}) {
        SCOPED_TRACE(name);
        const fs::path history = tree / name / "Evento/ascmhl";
        const auto listed = list_tree(history);
        ASSERT_EQ(listed.size(), generations + 1) << ::testing::PrintToString(listed);
        EXPECT_EQ(listed.back(), "ascmhl_chain.xml");
        EXPECT_NE(read_file(history / "ascmhl_chain.xml").find("<c4>c4"), std::string::npos);
        const std::string first = read_file(history / listed.front());
        EXPECT_NE(first.find("<process>transfer</process>"), std::string::npos) << first;
        EXPECT_NE(first.find("<author>Rui</author>"), std::string::npos) << first;
        EXPECT_NE(first.find("<location>Ana / Evento</location>"), std::string::npos) << first;
        EXPECT_NE(first.find("<md5 action=\"original\""), std::string::npos) << first;
        if (generations == 2) {
            const std::string checked = read_file(history / listed[1]);
            EXPECT_NE(checked.find("<process>in-place</process>"), std::string::npos) << checked;
            EXPECT_NE(checked.find("<md5 action=\"verified\""), std::string::npos) << checked;
        }
    }

    const fs::path folder = tree / "c/Evento";
    const auto intact = run_cli({"audit", folder.string()}, env);
    EXPECT_EQ(intact.status, 0) << intact.out << intact.err;
    EXPECT_TRUE(intact.out.starts_with("AUDITORIA OK: 2 cópias conferidas, 2 OK, 0 com divergência.\n"))
        << intact.out;

    flip_a_byte(folder / "DCIM/IMG_0001.JPG");
    write_file(folder / "DCIM/IMG_0003.JPG", "nova");
    const auto before = list_tree(folder / "ascmhl");
    const auto tampered = run_cli({"audit", folder.string()}, env);
    EXPECT_EQ(tampered.status, 1) << tampered.err;
    EXPECT_EQ(tampered.lines().at(0), "HASH_DIVERGENTE  DCIM/IMG_0001.JPG  em " + folder.string() +
                                          ": MD5 não coincide com o histórico ASC MHL");
    EXPECT_EQ(tampered.lines().at(1), "SEM_HASH  DCIM/IMG_0003.JPG  em " + folder.string() +
                                          ": Arquivo novo, sem hash no histórico ASC MHL");
    EXPECT_EQ(list_tree(folder / "ascmhl"), before) << "an audit without --seal writes nothing in the folder";
    EXPECT_EQ(run_cli({"audit", (tree / "b/Evento").string()}, env).status, 0) << "the other copies are intact";

    const auto sealed = run_cli({"audit", folder.string(), "--seal"}, env);
    EXPECT_EQ(sealed.status, 1) << sealed.err;
    EXPECT_NE(sealed.out.find("Histórico ASC MHL selado: geração 3, MD5 (0003_Evento_"), std::string::npos) << sealed.out;
    // The seal takes the new file in, but a damaged copy stays damaged however often it is sealed.
    const auto after = run_cli({"audit", folder.string()}, env);
    EXPECT_EQ(after.status, 1) << after.out;
    EXPECT_EQ(after.lines().at(0).substr(0, 35), "HASH_DIVERGENTE  DCIM/IMG_0001.JPG ");
    EXPECT_EQ(after.lines().at(1), "AUDITORIA COM DIVERGÊNCIAS: 3 cópias conferidas, 2 OK, 1 com divergência.");

    EXPECT_EQ(run_cli({"audit", (tree / "c/Evento/VELDAN_REPORT.json").string(), "--seal"}, env).status, 2);
    const auto no_history = run_cli({"audit", (tree / "card").string()}, env);
    EXPECT_EQ(no_history.status, 2);
    EXPECT_EQ(no_history.err, "Pasta não auditada: Pasta sem histórico ASC MHL: " + (tree / "card").string() + "\n");
}

}  // namespace
}  // namespace veldan::testing
