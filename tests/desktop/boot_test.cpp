// The splash's boot phases, answered through the bridge as the page asks for them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/desktop_api.hpp"
#include "support/fake_linux_system.hpp"
#include "support/temp_dir.hpp"
#include "workflow/db.hpp"
#include "workflow/manager.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
namespace fs = std::filesystem;

Json ok_detail(const std::string& detail) { return Json{{"ok", true}, {"data", {{"detail", detail}}}}; }
Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

TEST(Boot, AnswersEveryPhaseOnItsOwnAndRefusesUnknownOnes) {
    devices::NoDrives no_drives;
    testing::TempDir data;
    workflow::WorkflowManager manager(data.path());
    DesktopAPI api(manager);
    struct Case {
        const char* phase;
        Json expected;
    };
    const Case cases[] = {
        {"interface", ok_detail("HTML e estilos carregados")},
        {"banco", ok_detail("Histórico SQLite íntegro")},
        {"fila", ok_detail("0 operações restauradas do histórico")},
        {"dispositivos", ok_detail("0 unidades detectadas")},
        {"motor", ok_detail("Cópia prioritária e distribuição ativas")},
        {"pronto", ok_detail("Pronto para operação")},
        {"Motor", failure("Etapa de inicialização desconhecida")},
        {"", failure("Etapa de inicialização desconhecida")},
    };
    for (const auto& c : cases) EXPECT_EQ(api.call("boot", Json::array({c.phase})), c.expected) << c.phase;
    // Asked twice, answered twice: nothing is remembered between calls.
    EXPECT_EQ(api.call("boot", Json::array({"pronto"})), ok_detail("Pronto para operação"));
    EXPECT_EQ(api.call("boot", Json::array({5})), failure("Etapa de inicialização desconhecida"));
    manager.shutdown();
}

TEST(Boot, CountsTheJobsRestoredFromTheHistory) {
    testing::TempDir data;
    for (const char* name : {"a", "b"}) testing::write_file(data / "card" / name, "bytes");
    fs::create_directories(data / "primary");
    {
        workflow::WorkflowManager first(data / "root", false);
        DesktopAPI api(first);
        for (const char* folder : {"one", "two", "three"}) {
            const Json spec{
                {"source", (data / "card").string()}, {"primary", (data / "primary").string()}, {"folder", folder}};
            ASSERT_TRUE(api.call("queue", Json::array({spec}))["ok"].get<bool>());
        }
    }
    workflow::WorkflowManager again(data / "root", false);
    EXPECT_EQ(DesktopAPI(again).boot("fila"), Json({{"detail", "3 operações restauradas do histórico"}}));
}

TEST(Boot, EngineNeedsTwoLiveWorkers) {
    testing::TempDir data;
    workflow::WorkflowManager idle(data / "idle", false);
    EXPECT_EQ(DesktopAPI(idle).call("boot", Json::array({"motor"})),
              failure("Motor de filas não foi inicializado corretamente"));

    workflow::WorkflowManager stopped(data / "stopped");
    DesktopAPI api(stopped);
    EXPECT_TRUE(api.call("boot", Json::array({"motor"}))["ok"].get<bool>());
    stopped.shutdown();
    EXPECT_EQ(api.call("boot", Json::array({"motor"})), failure("Motor de filas não foi inicializado corretamente"));
}

// Pages that no table owns any more are a problem the quick check reports, in a file that
// still opens and works: the kind of damage the "banco" phase is there to catch.
void orphan_pages(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=DELETE;"
        "CREATE TABLE filler(a INTEGER PRIMARY KEY, b TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        "  INSERT INTO filler(b) SELECT hex(randomblob(100)) FROM n;"
        "DROP TABLE filler;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    // Forget the free-page list in the header: its pages now belong to nothing.
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(32);
    const char zeros[8] = {};
    bytes.write(zeros, sizeof zeros);
}

TEST(Boot, DatabasePhaseReportsTheFirstRowOfAFailedQuickCheck) {
    testing::TempDir data;
    fs::create_directories(data.path());
    orphan_pages(data / std::string(workflow::DATABASE_NAME));
    workflow::WorkflowManager manager(data.path(), false);
    const Json answer = DesktopAPI(manager).call("boot", Json::array({"banco"}));
    ASSERT_FALSE(answer["ok"].get<bool>());
    const std::string error = answer["error"];
    EXPECT_EQ(error.rfind("Falha na verificação do banco de dados: *** in database main ***\nPage ", 0), 0) << error;
    EXPECT_NE(error.find("is never used"), std::string::npos) << error;
}

TEST(Boot, DatabasePhaseFailsWithTheDatabaseOwnMessageWhenItCannotOpen) {
    testing::TempDir data;
    workflow::WorkflowManager manager(data.path(), false);
    const fs::path file = data / std::string(workflow::DATABASE_NAME);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::create_directory(file);
    EXPECT_EQ(DesktopAPI(manager).call("boot", Json::array({"banco"})), failure("unable to open database file"));
}

}  // namespace
}  // namespace veldan::desktop
