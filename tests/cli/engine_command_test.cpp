#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "cli_process.hpp"
#include "core/json.hpp"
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
    const std::vector<Case> cases = {
        {"unknown field", {"engine", "run", (tree / "unknown.json").string()}, "", "Configuração inválida: campo desconhecido 'colour'."},
        {"wrong type", {"engine", "run", (tree / "wrong-type.json").string()}, "",
         "Configuração inválida: o campo 'destinations' deve ser uma lista de textos."},
        {"missing field", {"engine", "run", (tree / "missing.json").string()}, "",
         "Configuração inválida: falta o campo obrigatório 'folder_name'."},
        {"unreadable JSON", {"engine", "run", (tree / "broken.json").string()}, "", "Configuração ilegível"},
        {"not an object", {"engine", "run", (tree / "array.json").string()}, "", "Configuração inválida: esperado um objeto JSON."},
        {"missing file", {"engine", "run", (tree / "nope.json").string()}, "", "Não foi possível ler a configuração"},
        {"a folder as the configuration", {"engine", "run", tree.path().string()}, "",
         "Não foi possível ler a configuração: " + tree.path().string() + ": "},
        {"a folder as the report", {"engine", "verify", tree.path().string()}, "", "Não foi possível ler o relatório"},
        {"bad stdin", {"engine", "verify", "-"}, "{", "Relatório ilegível"},
        {"not a report", {"engine", "verify", "-"}, "{}", "Relatório inválido"},
        {"no arguments", {}, "", "VELDAN Zud Iriza"},
        {"unknown command", {"copiar"}, "", "Comando desconhecido: copiar"},
        {"engine without config", {"engine", "run"}, "", "Uso: veldan-cli engine run CONFIG"},
    };
    for (const auto& c : cases) {
        const auto result = run_cli(c.args, env, c.stdin_text);
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_TRUE(result.err.starts_with(c.message_start)) << c.name << ": " << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(tree / "appdata"));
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
