#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "cli_process.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

using core::Json;

class EngineCommand : public ::testing::Test {
protected:
    TempDir tree;
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (tree / "appdata").string()}};

    std::filesystem::path card() const { return tree / "card"; }
    std::filesystem::path dest(const std::string& name) const {
        std::filesystem::create_directories(tree / name);
        return tree / name;
    }
    std::string config(const Json& extra = Json::object()) const {
        Json cfg{{"source", card().string()}, {"destinations", {dest("a").string()}}, {"folder_name", "Evento"}};
        for (const auto& [key, value] : extra.items()) cfg[key] = value;
        write_file(tree / "cfg.json", core::json_compact(cfg));
        return (tree / "cfg.json").string();
    }
    static Json last(const CliResult& result) { return core::json_parse(result.lines().back()); }
};

TEST_F(EngineCommand, RunPrintsEveryEventAsOneJsonLineAndEndsWithTheReport) {
    write_file(card() / "DCIM" / "a.jpg", std::string(5'000'000, 'a'));
    const auto result = run_cli({"engine", "run", config()}, env);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> kinds;
    for (const auto& line : result.lines()) {
        const Json event = core::json_parse(line);
        ASSERT_TRUE(event.is_object());
        EXPECT_EQ(event.begin().key(), "event");
        EXPECT_EQ(line, core::json_compact(event));
        kinds.push_back(event["event"]);
    }
    EXPECT_EQ(kinds.front(), "job_created");
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "progress"), kinds.end());
    const Json finished = last(result);
    EXPECT_EQ(finished["event"], "finished");
    EXPECT_EQ(finished["report"]["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(read_file(tree / "a" / "Evento" / "DCIM" / "a.jpg"), std::string(5'000'000, 'a'));
    // The data directory follows LOCALAPPDATA.
    EXPECT_TRUE(std::filesystem::exists(tree / "appdata" / "VELDAN" / "relatorios" /
                                        ("operacao_" + finished["report"]["job_id"].get<std::string>() + ".jsonl")));
}

TEST_F(EngineCommand, ExitStatusFollowsTheReportState) {
    write_file(card() / "a.txt", "new");
    struct Case {
        const char* name;
        Json extra;
        int status;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"deferred", {{"deferred_check", {dest("a").string()}}}, 0, "CONCLUÍDO · CHECAGEM PENDENTE"},
        {"conflict", Json::object(), 1, "CONCLUÍDO COM FALHAS"},
        {"invalid retries", {{"retries", 9}}, 1, "FALHA / INCOMPLETO"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(tree / "a");
        if (std::string(c.name) == "conflict") write_file(tree / "a" / "Evento" / "a.txt", "old");
        const auto result = run_cli({"engine", "run", config(c.extra)}, env);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(last(result)["report"]["state"], c.state) << c.name;
    }
}

TEST_F(EngineCommand, BadRequestsAreUsageErrorsAndWriteNothing) {
    write_file(card() / "a.txt", "a");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::string message_start;
    };
    write_file(tree / "unknown.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "colour": "blue"})");
    write_file(tree / "wrong-type.json", R"({"source": "x", "destinations": "d", "folder_name": "E"})");
    write_file(tree / "missing.json", R"({"source": "x", "destinations": []})");
    write_file(tree / "broken.json", R"({"source": )");
    write_file(tree / "array.json", R"([])");
    write_file(tree / "selected-number.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "selected": ["DCIM", 3]})");
    write_file(tree / "selected-object.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "selected": {"DCIM": "a"}})");
    write_file(tree / "hash-number.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "expected_hashes": {"a": "b", "c": 3}})");
    write_file(tree / "hash-object.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "expected_hashes": {"a": {"b": "c"}}})");
    write_file(tree / "hash-list.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "expected_hashes": ["a"]})");
    write_file(tree / "supersedes-text.json",
               R"({"source": "x", "destinations": [], "folder_name": "E", "supersedes": "0123456789ab"})");
    const std::vector<Case> cases = {
        {"unknown field", {"engine", "run", (tree / "unknown.json").string()}, "", "Configuração inválida: campo desconhecido 'colour'."},
        {"wrong type", {"engine", "run", (tree / "wrong-type.json").string()}, "",
         "Configuração inválida: o campo 'destinations' deve ser uma lista de textos."},
        {"missing field", {"engine", "run", (tree / "missing.json").string()}, "",
         "Configuração inválida: falta o campo obrigatório 'folder_name'."},
        {"unreadable JSON", {"engine", "run", (tree / "broken.json").string()}, "",
         "Configuração ilegível: JSON inválido na linha 1, coluna 12.\n"},
        {"not an object", {"engine", "run", (tree / "array.json").string()}, "", "Configuração inválida: esperado um objeto JSON."},
        {"a selected item that is not a text", {"engine", "run", (tree / "selected-number.json").string()}, "",
         "Configuração inválida: o campo 'selected' deve ser uma lista de textos."},
        {"a selection that is not a list", {"engine", "run", (tree / "selected-object.json").string()}, "",
         "Configuração inválida: o campo 'selected' deve ser uma lista de textos."},
        {"a hash that is a number", {"engine", "run", (tree / "hash-number.json").string()}, "",
         "Configuração inválida: o campo 'expected_hashes' deve ser um objeto de textos ou null."},
        {"a hash that is an object", {"engine", "run", (tree / "hash-object.json").string()}, "",
         "Configuração inválida: o campo 'expected_hashes' deve ser um objeto de textos ou null."},
        {"hashes given as a list", {"engine", "run", (tree / "hash-list.json").string()}, "",
         "Configuração inválida: o campo 'expected_hashes' deve ser um objeto de textos ou null."},
        {"superseded runs given as a text", {"engine", "run", (tree / "supersedes-text.json").string()}, "",
         "Configuração inválida: o campo 'supersedes' deve ser uma lista de textos."},
        {"missing file", {"engine", "run", (tree / "nope.json").string()}, "",
         "Não foi possível ler a configuração " + (tree / "nope.json").string() +
             ": não encontrado (No such file or directory).\n"},
        {"a folder as the configuration", {"engine", "run", tree.path().string()}, "",
         "Não foi possível ler a configuração " + tree.path().string() +
             ": é uma pasta, não um arquivo (Is a directory).\n"},
        {"a folder as the report", {"engine", "verify", tree.path().string()}, "", "Não foi possível ler o relatório"},
        {"bad stdin", {"engine", "verify", "-"}, "{", "Relatório ilegível: JSON inválido na linha 1, coluna 2.\n"},
        {"not a report", {"engine", "verify", "-"}, "{}", "Relatório inválido"},
        {"no arguments", {}, "", "VELDAN Zud Iriza"},
        {"unknown command", {"copiar"}, "", "Comando desconhecido: copiar"},
        {"engine without config", {"engine", "run"}, "", "Uso: veldan-cli engine run [--summary] CONFIG"},
        {"summary without config", {"engine", "run", "--summary"}, "", "Uso: veldan-cli engine run [--summary] CONFIG"},
        {"unknown option", {"engine", "run", "--resumo", config()}, "", "--resumo: opção desconhecida.\nUso: veldan-cli engine run"},
    };
    for (const auto& c : cases) {
        const auto result = run_cli(c.args, env, c.stdin_text);
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_TRUE(result.err.starts_with(c.message_start)) << c.name << ": " << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(tree / "appdata"));
}

TEST_F(EngineCommand, ARunThatSupersedesAnEarlierOneTakesOverItsManifest) {
    write_file(card() / "a.txt", "new");
    write_file(tree / "a" / "Evento" / "a.txt", "old");
    const auto failed = run_cli({"engine", "run", config()}, env);
    ASSERT_EQ(last(failed)["report"]["state"], "CONCLUÍDO COM FALHAS");
    const std::string earlier = last(failed)["report"]["job_id"];
    std::filesystem::remove(tree / "a" / "Evento" / "a.txt");

    const auto retry = run_cli({"engine", "run", config({{"supersedes", {earlier}}})}, env);
    ASSERT_EQ(retry.status, 0) << retry.err;
    const Json manifest = core::json_parse(read_file(tree / "a" / "Evento" / "VELDAN_REPORT.json"));
    EXPECT_EQ(manifest["job_id"], last(retry)["report"]["job_id"]);
    EXPECT_EQ(manifest["state"], "CONCLUÍDO E VERIFICADO");
    // Nothing of the earlier run is left; the completed folder has its history beside the copy.
    const std::string generation = last(retry)["report"]["history"]["generations"][(tree / "a" / "Evento").string()]["file"];
    EXPECT_EQ(list_tree(tree / "a" / "Evento"),
              (std::vector<std::string>{"VELDAN_REPORT.json", "a.txt", "ascmhl", "ascmhl/" + generation,
                                        "ascmhl/ascmhl_chain.xml"}));
}

// A distribution's request: the files picked one by one and the hash each must have. Every hash
// counts as given, in whatever form; a member given twice counts once, the later one.
TEST_F(EngineCommand, SelectedFilesAreCopiedAgainstTheHashesTheRequestGives) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(card() / "DCIM" / name, name);
    std::string upper = core::sha256_hex("b.jpg");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Json hashes{{"DCIM/a.jpg", core::sha256_hex("a.jpg")}, {"DCIM/b.jpg", upper}};
    const std::string text = R"({"source": )" + Json(card().string()).dump() + R"(, "destinations": [)" +
                             Json(dest("a").string()).dump() + R"(], "folder_name": "Evento", )" +
                             R"("selected": ["DCIM/c.jpg"], "expected_hashes": {"DCIM/c.jpg": "0"}, )" +
                             R"("selected": ["DCIM/a.jpg", "DCIM\\b.jpg"], "expected_hashes": )" + hashes.dump() + "}";
    const auto result = run_cli({"engine", "run", "-"}, env, text);
    EXPECT_EQ(result.status, 1) << result.err;
    const Json report = last(result)["report"];
    ASSERT_EQ(report["files"].size(), 2u);
    const std::string root = (tree / "a" / "Evento").string();
    EXPECT_EQ(report["files"][0]["relative"], "DCIM/a.jpg");
    EXPECT_EQ(report["files"][0]["destinations"][root]["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(report["files"][1]["relative"], "DCIM/b.jpg");
    EXPECT_EQ(report["files"][1]["sha256"], upper);
    EXPECT_EQ(report["files"][1]["destinations"][root]["status"], "ERRO");
    EXPECT_FALSE(std::filesystem::exists(tree / "a" / "Evento" / "DCIM" / "c.jpg"));
}

TEST_F(EngineCommand, ConfigCanComeFromStandardInput) {
    write_file(card() / "a.txt", "a");
    const std::string path = config();
    const auto result = run_cli({"engine", "run", "-"}, env, read_file(path));
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(EngineCommand, VerifyChecksAPendingReportAndPersistsIt) {
    write_file(card() / "a.txt", "aaa");
    write_file(card() / "b.txt", "bbb");
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0);
    const Json report = last(run)["report"];

    const auto verify = run_cli({"engine", "verify", "-"}, env, core::json_compact(report));
    ASSERT_EQ(verify.status, 0) << verify.err;
    const Json verified = last(verify);
    EXPECT_EQ(verified["event"], "verified");
    EXPECT_EQ(verified["report"]["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(core::json_parse(read_file(tree / "a" / "Evento" / "VELDAN_REPORT.json"))["state"],
              "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(core::json_parse(verify.lines().front())["value"], "Checagem final das cópias…");
}

// A copy verified when it was written is only looked for by the check, and a byte that rotted
// since passes it: the command says what it read again and names the command that reads all.
TEST_F(EngineCommand, VerifySaysWhichCopiesItReadAgainAndNamesTheFullReread) {
    write_file(card() / "a.jpg", "aaa");
    write_file(card() / "b.jpg", "bbb");
    // A space in the path: the command named can be pasted as it is.
    const auto a = dest("disco 1");
    const auto b = dest("b");
    const auto run = run_cli(
        {"engine", "run", config({{"destinations", {a.string(), b.string()}}, {"deferred_check", {b.string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    write_file(a / "Evento" / "a.jpg", "aXa");
    const auto local_report = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(tree / "appdata" / "VELDAN" / "relatorios")) {
            if (entry.path().extension() == ".json") return entry.path().string();
        }
        return std::string();
    };
    struct Case {
        const char* name;
        std::string input;
        std::string stdin_text;
        std::vector<std::string> lines;
        std::string audited;
    };
    const std::string manifest = (a / "Evento" / "VELDAN_REPORT.json").string();
    const std::vector<Case> cases = {
        {"a folder's manifest", manifest, "",
         {"CONCLUÍDO E VERIFICADO: 2 cópias examinadas, 0 com falha.", "  0 relidas agora por SHA-256.",
          "  2 apenas encontradas no lugar com o tamanho registrado (verificadas ao serem gravadas, não relidas agora).",
          "Para reler todas as cópias por SHA-256: veldan-cli audit '" + manifest + "'"},
         manifest},
        {"the job's report", "-", core::json_compact(last(run)["report"]),
         {"CONCLUÍDO E VERIFICADO: 4 cópias examinadas, 0 com falha.", "  2 relidas agora por SHA-256.",
          "  2 apenas encontradas no lugar com o tamanho registrado (verificadas ao serem gravadas, não relidas agora).",
          "Para reler todas as cópias por SHA-256: veldan-cli audit " + local_report()},
         local_report()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verify = run_cli({"engine", "verify", c.input}, env, c.stdin_text);
        ASSERT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(last(verify)["event"], "verified") << "standard output stays one event per line";
        const Json record = last(verify)["report"]["final_check"];
        EXPECT_EQ(record["rehashed"], c.name == std::string("a folder's manifest") ? 0 : 2);
        EXPECT_EQ(record["present_only"], 2);
        std::vector<std::string> err_lines;
        std::stringstream err(verify.err);
        for (std::string line; std::getline(err, line);) err_lines.push_back(line);
        EXPECT_EQ(err_lines, c.lines);

        // The command it names finds what the check could not.
        const auto audit = run_cli({"audit", c.audited}, env);
        EXPECT_EQ(audit.status, 1) << audit.out << audit.err;
        EXPECT_TRUE(audit.out.starts_with("HASH_DIVERGENTE  a.jpg  em " + (a / "Evento").string())) << audit.out;
    }
}

// A script that needs only the outcome gets the report without the members that grow with the
// card: every other member as the whole report has it, and the same files on disk.
TEST_F(EngineCommand, SummaryPrintsTheReportWithoutItsRows) {
    write_file(card() / "a.txt", "aaa");
    write_file(card() / "b.txt", "bbb");
    const auto run = run_cli({"engine", "run", "--summary", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const Json summary = last(run)["report"];
    EXPECT_EQ(last(run)["event"], "finished");
    EXPECT_FALSE(summary.contains("files"));
    EXPECT_FALSE(summary.contains("inventory"));
    EXPECT_EQ(summary["total_files"], 2);
    EXPECT_EQ(summary["state"], "CONCLUÍDO · CHECAGEM PENDENTE");
    EXPECT_EQ(summary["summary"]["pending_check"], 2);
    const auto local = tree / "appdata" / "VELDAN" / "relatorios";
    Json whole;
    for (const auto& entry : std::filesystem::directory_iterator(local)) {
        if (entry.path().extension() == ".json") whole = core::json_parse(read_file(entry.path()));
    }
    ASSERT_EQ(whole["files"].size(), 2U) << "the local report keeps its rows";
    Json expected = whole;
    expected.erase("files");
    expected.erase("inventory");
    EXPECT_EQ(summary, expected);

    const auto verify = run_cli({"engine", "verify", "--summary", "-"}, env, core::json_compact(whole));
    ASSERT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(last(verify)["event"], "verified");
    EXPECT_EQ(last(verify)["report"]["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_FALSE(last(verify)["report"].contains("files"));
}

TEST_F(EngineCommand, VerifyOfAManifestRewritesOnlyThatFolderAndQuarantinesABadCopy) {
    write_file(card() / "a.txt", "aaa");
    const auto a = dest("a");
    const auto b = dest("b");
    const auto run = run_cli(
        {"engine", "run", config({{"destinations", {a.string(), b.string()}}, {"deferred_check", {b.string()}}})}, env);
    ASSERT_EQ(run.status, 0);
    const std::string job = last(run)["report"]["job_id"];
    const std::string manifest_a = read_file(a / "Evento" / "VELDAN_REPORT.json");
    write_file(b / "Evento" / "a.txt", "xyz");

    const auto verify = run_cli({"engine", "verify", (b / "Evento" / "VELDAN_REPORT.json").string()}, env);
    EXPECT_EQ(verify.status, 1);
    const Json checked = last(verify)["report"];
    EXPECT_EQ(checked["state"], "CONCLUÍDO COM FALHAS");
    EXPECT_EQ(checked["files"][0]["destinations"][(b / "Evento").string()]["error"],
              "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa");
    EXPECT_TRUE(std::filesystem::exists(b / "Evento" / ("a.txt.veldan-divergente-" + job)));
    EXPECT_FALSE(std::filesystem::exists(b / "Evento" / "a.txt"));
    EXPECT_EQ(read_file(a / "Evento" / "VELDAN_REPORT.json"), manifest_a);
    EXPECT_EQ(core::json_parse(read_file(b / "Evento" / "VELDAN_REPORT.json"))["state"], "CONCLUÍDO COM FALHAS");
}

// A backup disk is usually checked where it is mounted now, not where it was when copied.
TEST_F(EngineCommand, VerifyOfAManifestChecksTheFolderThatHoldsItWhereverThatIs) {
    write_file(card() / "DCIM" / "a.jpg", "aaa");
    write_file(card() / "b.jpg", "bbb");
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string recorded = (tree / "a" / "Evento").string();
    std::filesystem::rename(tree / "a", tree / "recebido");
    const auto folder = tree / "recebido" / "Evento";

    const auto verify = run_cli({"engine", "verify", (folder / "VELDAN_REPORT.json").string()}, env);

    ASSERT_EQ(verify.status, 0) << verify.err << verify.out;
    const Json checked = last(verify)["report"];
    EXPECT_EQ(checked["state"], "CONCLUÍDO E VERIFICADO");
    for (const auto& row : checked["files"]) {
        EXPECT_EQ(row["destinations"][recorded]["status"], "copiado / SHA-256 conferido (checagem final)");
    }
    EXPECT_EQ(checked["summary"]["verified_copies"], 2);
    EXPECT_EQ(checked["summary"]["pending_check"], 0);
    for (const auto& line : verify.lines()) {
        const Json event = core::json_parse(line);
        if (event["event"] == "result") {
            EXPECT_EQ(event["root"], folder.string());
        }
    }
    EXPECT_EQ(core::json_parse(read_file(folder / "VELDAN_REPORT.json")), checked);
    EXPECT_FALSE(std::filesystem::exists(tree / "a")) << "the old place is not made again";
}

// A manifest, edited or not, never leads the check to another folder than its own: nothing
// outside is hashed, moved aside or written.
TEST_F(EngineCommand, VerifyOfAManifestNeverTouchesTheFoldersItNames) {
    write_file(card() / "a.jpg", "aaa");
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto folder = tree / "a" / "Evento";
    const auto victim = tree / "alheio";
    write_file(victim / "a.jpg", "xyz");
    Json manifest = core::json_parse(read_file(folder / "VELDAN_REPORT.json"));
    const Json outcome = manifest["files"][0]["destinations"][folder.string()];
    manifest["files"][0]["destinations"] = Json{{victim.string(), outcome}};
    manifest["destinations"] = Json::array({victim.string(), (tree / "sumida").string()});
    manifest["prepared_destinations"] = manifest["destinations"];
    write_file(folder / "VELDAN_REPORT.json", core::json_pretty(manifest));

    const auto verify = run_cli({"engine", "verify", (folder / "VELDAN_REPORT.json").string()}, env);

    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(last(verify)["report"]["files"][0]["destinations"][victim.string()]["status"],
              "copiado / SHA-256 conferido (checagem final)");
    EXPECT_EQ(list_tree(victim), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(read_file(victim / "a.jpg"), "xyz");
    EXPECT_FALSE(std::filesystem::exists(tree / "sumida"));
    EXPECT_EQ(list_tree(folder), (std::vector<std::string>{"VELDAN_REPORT.json", "a.jpg"}));
}

// Checking one folder says nothing about the job's other folders: the job's own reports in the
// data directory stay as they were.
TEST_F(EngineCommand, VerifyOfOneFoldersManifestLeavesTheJobsLocalReportsAlone) {
    write_file(card() / "a.jpg", "aaa");
    const auto a = dest("a");
    const auto b = dest("b");
    const auto run = run_cli({"engine", "run", config({{"destinations", {a.string(), b.string()}},
                                                       {"deferred_check", {a.string(), b.string()}}})},
                             env);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto reports = tree / "appdata" / "VELDAN" / "relatorios";
    std::map<std::string, std::string> before;
    for (const auto& name : list_tree(reports)) before[name] = read_file(reports / name);

    const auto verify = run_cli({"engine", "verify", (a / "Evento" / "VELDAN_REPORT.json").string()}, env);

    ASSERT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(core::json_parse(read_file(a / "Evento" / "VELDAN_REPORT.json"))["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(core::json_parse(read_file(b / "Evento" / "VELDAN_REPORT.json"))["state"],
              "CONCLUÍDO · CHECAGEM PENDENTE");
    std::map<std::string, std::string> after;
    for (const auto& name : list_tree(reports)) after[name] = read_file(reports / name);
    EXPECT_EQ(after, before);
}

// Names read from a report become file names: only the product's own forms are accepted.
TEST_F(EngineCommand, VerifyRefusesReportsWhoseNamesWouldLeaveTheirFolders) {
    write_file(card() / "a.jpg", "aaa");
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const Json report = last(run)["report"];
    const auto manifest_path = tree / "a" / "Evento" / "VELDAN_REPORT.json";
    const std::string manifest_text = read_file(manifest_path);
    struct Case {
        const char* member;
        const char* value;
        const char* message_start;
    };
    const std::vector<Case> cases = {
        {"job_id", "zz/../../fora/x", "Relatório inválido: identificador de job 'zz/../../fora/x'"},
        {"job_id", "../../../fora", "Relatório inválido: identificador de job '../../../fora'"},
        {"job_id", "0123456789AB", "Relatório inválido: identificador de job '0123456789AB'"},
        {"job_id", "0123456789a", "Relatório inválido: identificador de job '0123456789a'"},
        {"started_at", "2024/../../../fora", "Relatório inválido: data de início '2024/../../../fora'"},
    };
    const auto tree_before = list_tree(tree.path());
    for (const auto& c : cases) {
        Json full = report;
        full[c.member] = c.value;
        const auto from_report = run_cli({"engine", "verify", "-"}, env, core::json_compact(full));
        EXPECT_EQ(from_report.status, 2) << c.value;
        EXPECT_TRUE(from_report.err.starts_with(c.message_start)) << c.value << ": " << from_report.err;

        Json manifest = core::json_parse(manifest_text);
        manifest[c.member] = c.value;
        write_file(manifest_path, core::json_pretty(manifest));
        const auto from_manifest = run_cli({"engine", "verify", manifest_path.string()}, env);
        EXPECT_EQ(from_manifest.status, 2) << c.value;
        EXPECT_TRUE(from_manifest.err.starts_with(c.message_start)) << c.value << ": " << from_manifest.err;
        write_file(manifest_path, manifest_text);
        EXPECT_EQ(list_tree(tree.path()), tree_before) << c.value;
    }
}

// A manifest is only ever checked in the backup folder that holds it.
TEST_F(EngineCommand, VerifyRefusesAManifestAwayFromItsFolder) {
    write_file(card() / "a.jpg", "aaa");
    const auto a = dest("a");
    const auto b = dest("b");
    const auto run = run_cli({"engine", "run", config({{"destinations", {a.string(), b.string()}},
                                                       {"deferred_check", {a.string()}}})},
                             env);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string manifest = read_file(a / "Evento" / "VELDAN_REPORT.json");
    write_file(tree / "copia.json", manifest);
    write_file(b / "Evento" / "VELDAN_REPORT_0123456789ab.json", manifest);
    write_file(tree / "c" / "VELDAN_REPORT.json", core::json_pretty(last(run)["report"]));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"from standard input", {"engine", "verify", "-"}, manifest, "Manifesto de destino fora da sua pasta"},
        {"copied elsewhere", {"engine", "verify", (tree / "copia.json").string()}, "",
         "Manifesto de destino fora da sua pasta"},
        {"under another job's name", {"engine", "verify", (b / "Evento" / "VELDAN_REPORT_0123456789ab.json").string()},
         "", "Manifesto de destino fora da sua pasta"},
        {"naming two folders", {"engine", "verify", (tree / "c" / "VELDAN_REPORT.json").string()}, "",
         "Manifesto inválido: registra cópias de mais de uma pasta de backup."},
    };
    const auto tree_before = list_tree(tree.path());
    for (const auto& c : cases) {
        const auto result = run_cli(c.args, env, c.stdin_text);
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_TRUE(result.err.starts_with(c.message_start)) << c.name << ": " << result.err;
        EXPECT_EQ(list_tree(tree.path()), tree_before) << c.name;
    }
    EXPECT_EQ(read_file(a / "Evento" / "VELDAN_REPORT.json"), manifest);
}

TEST_F(EngineCommand, InterruptCancelsTheCheckWithAMessageAndChangesNoReport) {
    for (int i = 0; i < 6; ++i) write_file(card() / ("clip" + std::to_string(i) + ".mov"), std::string(9'000'000, 'm'));
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto manifest = tree / "a" / "Evento" / "VELDAN_REPORT.json";
    const auto reports = tree / "appdata" / "VELDAN" / "relatorios";
    std::map<std::string, std::string> before{{"manifest", read_file(manifest)}};
    for (const auto& name : list_tree(reports)) before[name] = read_file(reports / name);
    for (const std::string& input : {manifest.string(), std::string("-")}) {
        bool signalled = false;
        const auto result = run_cli({"engine", "verify", input}, env, input == "-" ? core::json_compact(last(run)["report"]) : "",
                                    [&](const std::string& line, int pid) {
                                        if (!signalled && line.find("\"event\": \"progress\"") != std::string::npos) {
                                            signalled = true;
                                            kill(pid, SIGINT);
                                        }
                                    });
        ASSERT_TRUE(signalled) << input;
        EXPECT_EQ(result.status, 1) << input << ": " << result.err;
        EXPECT_TRUE(result.err.starts_with("Operação cancelada pelo operador.")) << result.err;
        std::map<std::string, std::string> after{{"manifest", read_file(manifest)}};
        for (const auto& name : list_tree(reports)) after[name] = read_file(reports / name);
        EXPECT_EQ(after, before) << input;
    }
}

// A path with a NUL would name a different file at the system call: the copy fails as an
// unsafe path, and the check goes on.
TEST_F(EngineCommand, VerifyFailsACopyWhosePathHoldsANul) {
    write_file(card() / "a.jpg", "aaa");
    write_file(card() / "b.jpg", "bbb");
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto folder = tree / "a" / "Evento";
    Json manifest = core::json_parse(read_file(folder / "VELDAN_REPORT.json"));
    manifest["files"][0]["relative"] = manifest["files"][0]["relative"].get<std::string>() + std::string(1, '\0') + "x";
    manifest["files"][1]["destinations"][folder.string()]["target"] = std::string("b.jpg") + '\0';
    write_file(folder / "VELDAN_REPORT.json", core::json_pretty(manifest));

    const auto verify = run_cli({"engine", "verify", (folder / "VELDAN_REPORT.json").string()}, env);

    EXPECT_EQ(verify.status, 1) << verify.err;
    const Json checked = last(verify)["report"];
    for (const auto& row : checked["files"]) {
        EXPECT_EQ(row["destinations"][folder.string()]["error"], "Checagem final: Caminho inseguro no relatório");
    }
    EXPECT_EQ(checked["state"], "CONCLUÍDO COM FALHAS");
}

// Members nested without end would exhaust the stack, and each level indents the written
// reports further: such documents are refused as they are read.
TEST_F(EngineCommand, DeeplyNestedDocumentsAreRefusedAndWriteNothing) {
    write_file(card() / "a.jpg", "aaa");
    const auto run = run_cli({"engine", "run", config({{"deferred_check", {dest("a").string()}}})}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string report = core::json_compact(last(run)["report"]);
    const auto manifest = tree / "a" / "Evento" / "VELDAN_REPORT.json";
    const auto tree_before = list_tree(tree.path());
    const std::string manifest_before = read_file(manifest);
    for (const std::size_t depth : {std::size_t{65}, std::size_t{100'000}}) {
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        const std::string extra = report.substr(0, report.size() - 1) + ", \"extra\": " + nested + "}";
        const auto verify = run_cli({"engine", "verify", "-"}, env, extra);
        EXPECT_EQ(verify.status, 2) << depth;
        EXPECT_EQ(verify.out, "") << depth;
        EXPECT_TRUE(verify.err.starts_with("Relatório ilegível: aninhamento acima de 64 níveis")) << verify.err;

        const std::string config_text = R"({"source": "x", "destinations": [], "folder_name": "E", "selected": )" + nested + "}";
        const auto engine_run = run_cli({"engine", "run", "-"}, env, config_text);
        EXPECT_EQ(engine_run.status, 2) << depth;
        EXPECT_TRUE(engine_run.err.starts_with("Configuração ilegível: aninhamento acima de 64 níveis"))
            << engine_run.err;
        EXPECT_EQ(list_tree(tree.path()), tree_before) << depth;
    }
    EXPECT_EQ(read_file(manifest), manifest_before);
}

TEST_F(EngineCommand, InterruptCancelsTheRunWithReportsAndNoPartialFile) {
    for (int i = 0; i < 3; ++i) write_file(card() / ("clip" + std::to_string(i) + ".mov"), std::string(9'000'000, 'm'));
    bool signalled = false;
    const auto result = run_cli({"engine", "run", config()}, env, "", [&](const std::string& line, int pid) {
        if (!signalled && line.find("\"event\": \"progress\"") != std::string::npos) {
            signalled = true;
            kill(pid, SIGINT);
        }
    });
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(last(result)["report"]["state"], "CANCELADO / INCOMPLETO");
    for (const auto& entry : list_tree(tree / "a")) {
        EXPECT_EQ(entry.find(".veldan-partial-"), std::string::npos) << entry;
    }
    EXPECT_TRUE(std::filesystem::exists(tree / "a" / "Evento" / "VELDAN_REPORT.json"));
}

}  // namespace
}  // namespace veldan::testing
