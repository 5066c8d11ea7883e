// The bridge's call table: arguments and defaults, unknown ids, refusals, and the calls that
// are the bridge's own (dialogs, file selection).
#include "desktop/desktop_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_windows.hpp"
#include "support/fake_linux_system.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
namespace fs = std::filesystem;

Json ok(Json data) { return Json{{"ok", true}, {"data", std::move(data)}}; }
Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }
Json refusal(const std::string& error) { return ok(Json{{"error", error}}); }

class Bridge : public ::testing::Test {
protected:
    // The volume list has tests of its own, on real and on described drives.
    devices::NoDrives no_drives;
    void SetUp() override {
        for (const char* name : {"A001.JPG", "A002.JPG", "clips/C001.MP4"}) testing::write_file(card(name), name);
        fs::create_directories(temp_ / "primary");
        api.attach(&windows);
    }

    fs::path card(const std::string& relative = "") const {
        return relative.empty() ? temp_ / "card" : temp_ / "card" / relative;
    }

    Json spec(const std::string& folder) const {
        return Json{{"source", card().string()},
                    {"primary", (temp_ / "primary").string()},
                    {"folder", folder},
                    {"client", "João Câmara"}};
    }

    std::string queued(const std::string& folder) {
        const Json answer = api.call("queue", Json::array({spec(folder)}));
        EXPECT_EQ(answer["data"]["needs_choice"], false) << answer;
        return answer["data"]["job_id"];
    }

    testing::TempDir temp_;
    workflow::WorkflowManager manager{temp_ / "data", false};
    DesktopAPI api{manager};
    FakeWindows windows;
};

TEST_F(Bridge, RefusesUnknownCallsAndArgumentsItCannotUse) {
    EXPECT_EQ(api.call("format_disk"), failure("Chamada desconhecida: format_disk."));
    EXPECT_EQ(api.call("jobs", Json::array({1})), failure("A chamada jobs aceita no máximo 0 argumentos."));
    EXPECT_EQ(api.call("job", Json::object()), failure("Argumentos devem vir em uma lista."));
    EXPECT_EQ(api.call("job"), failure("Argumento obrigatório ausente em job: id."));
    EXPECT_EQ(api.call("events", Json::array({"x", "todos", "dez"})), failure("Argumento inválido em events: limit."));
    EXPECT_EQ(api.call("report", Json::array({"x", -1})), failure("Argumento inválido em report: offset."));
    EXPECT_EQ(api.call("report", Json::array({"x", 0, 0})), failure("Argumento inválido em report: limit."));
    EXPECT_EQ(api.call_message("{not json"), failure("Chamada inválida."));
    EXPECT_EQ(api.call_message(R"({"args": []})"), failure("Chamada inválida."));
    EXPECT_EQ(api.call_message(R"({"call": "volumes"})"), ok(Json::array()));
}

TEST_F(Bridge, UnknownIdsFailWithTheIdInQuotesButHaveNoEvents) {
    windows.answer = {(temp_ / "export.json").string()};
    for (const char* call :
         {"job", "report", "pause", "resume", "cancel", "retry", "check_now", "export_job", "export_pdf"}) {
        EXPECT_EQ(api.call(call, Json::array({"nope"})), failure("'nope'")) << call;
    }
    // The export finds no job before it asks where to save, and writes nothing.
    EXPECT_EQ(windows.proposed_name, "");
    EXPECT_FALSE(fs::exists(temp_ / "export.json"));
    EXPECT_EQ(api.call("job", Json::array({5})), failure("'5'"));
    EXPECT_EQ(api.call("events", Json::array({"nope"})), ok(Json::array()));
    EXPECT_EQ(api.call("eject_card", Json::array({"nope"})), failure("Trabalho não encontrado."));
    EXPECT_EQ(api.call("audit", Json::array({"nope"})), failure("'nope'"));
}

TEST_F(Bridge, ControlsRefusedForTheirStateSucceedWithTheRefusal) {
    const std::string id = queued("evento");
    EXPECT_EQ(api.call("pause", Json::array({id})), refusal("Não existe transferência ativa para pausar."));
    EXPECT_EQ(api.call("resume", Json::array({id})), refusal("Operação não está pausada."));
    EXPECT_EQ(api.call("check_now", Json::array({id})), refusal("Não há cópias aguardando checagem neste trabalho."));
    EXPECT_EQ(api.call("retry", Json::array({id})), refusal("Estado não permite retomada."));
    EXPECT_EQ(api.call("audit", Json::array({id})), failure("Ainda não existe um manifesto verificado neste trabalho."));
    EXPECT_EQ(api.call("cancel", Json::array({id})), ok(Json{{"ok", true}}));
    EXPECT_EQ(api.call("job", Json::array({id}))["data"]["state"], "CANCELLED");
    EXPECT_EQ(api.call("cancel", Json::array({id})), refusal("Operação já terminou."));
}

TEST_F(Bridge, QueueAsksByDefaultWhenTheTargetIsTaken) {
    queued("evento");
    const Json again = api.call("queue", Json::array({spec("evento")}));
    ASSERT_TRUE(again["ok"].get<bool>()) << again;
    EXPECT_EQ(again["data"]["needs_choice"], true);
    EXPECT_EQ(again["data"]["suggested_folder"], "evento_002");
    EXPECT_EQ(api.call("queue", Json::array({spec("evento"), nullptr}))["data"]["needs_choice"], true);
    const Json sequenced = api.call("queue", Json::array({spec("evento"), "sequence"}));
    EXPECT_EQ(sequenced["data"]["folder"], "evento_002") << sequenced;
    EXPECT_EQ(api.call("queue", Json::array({spec("evento"), "overwrite"})), failure("Política de conflito inválida."));
}

TEST_F(Bridge, PreviewListsAndViewsComeFromTheManager) {
    const Json preview = api.call("preflight", Json::array({spec("evento")}));
    ASSERT_TRUE(preview["ok"].get<bool>()) << preview;
    EXPECT_EQ(preview["data"]["total_files"], 3);
    EXPECT_EQ(preview["data"]["targets"], Json::array({(temp_ / "primary/evento").string()}));
    EXPECT_FALSE(fs::exists(temp_ / "primary/evento"));

    const std::string older = queued("um");
    const std::string newer = queued("dois");
    const Json jobs = api.call("jobs")["data"];
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["id"], newer);
    EXPECT_EQ(jobs[1]["id"], older);
    EXPECT_EQ(api.call("job", Json::array({newer}))["data"], jobs[0]);
    const Json report = api.call("report", Json::array({older}))["data"];
    EXPECT_EQ(report["job"]["id"], older);
    EXPECT_TRUE(report.contains("primary") && report.contains("secondary"));
    EXPECT_EQ(api.call("report", Json::array({older, 0, 100}))["data"], report) << "a first page holding every row";
    EXPECT_EQ(api.call("volumes"), ok(Json::array()));
}

TEST_F(Bridge, EventsDefaultToTheNewest200OfEveryLevelOldestFirst) {
    const std::string id = queued("evento");
    const auto own_events = manager.test_db().events(id, 5000).size();
    for (int i = 0; i < 300; ++i) manager.test_db().event(id, i % 3 == 0 ? "AVISO" : "HASH", "e" + std::to_string(i));

    const Json all = api.call("events", Json::array({id}))["data"];
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front()["message"], "e100");
    EXPECT_EQ(all.back()["message"], "e299");

    const Json warnings = api.call("events", Json::array({id, "AVISO", 10}))["data"];
    ASSERT_EQ(warnings.size(), 10u);
    EXPECT_EQ(warnings.front()["message"], "e270");
    for (const auto& event : warnings) EXPECT_EQ(event["level"], "AVISO");

    struct Case {
        Json args;
        std::size_t count;
    };
    const Case cases[] = {
        {Json::array({id, "", 5}), 5},
        {Json::array({id, nullptr, 7}), 7},
        {Json::array({id, "todos", 0}), 1},
        {Json::array({id, "todos", -3}), 1},
        {Json::array({id, "todos", 99999}), 300 + own_events},
        {Json::array({id, "todos", 2.9}), 2},
        {Json::array({id, "ERRO"}), 0},
        {Json::array({id, "aviso"}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(api.call("events", c.args)["data"].size(), c.count) << c.args;
}

TEST_F(Bridge, WorkspaceSwitchAndDialogsWithoutWindows) {
    DesktopAPI bare(manager);
    EXPECT_EQ(bare.call("enter_workspace"), ok(true));
    EXPECT_EQ(bare.call("select_folder"), ok(""));
    EXPECT_EQ(bare.call("select_files"), ok(Json{{"root", ""}, {"selected", Json::array()}}));
    EXPECT_EQ(api.call("enter_workspace"), ok(true));
    EXPECT_EQ(windows.entered, 1);
}

TEST_F(Bridge, FolderPickerAnswersThePathAsGivenOrNothing) {
    EXPECT_EQ(api.call("select_folder"), ok(""));
    windows.answer = {"/media/CARD/../CARD/DCIM", "/ignored"};
    EXPECT_EQ(api.call("select_folder"), ok("/media/CARD/../CARD/DCIM"));
}

TEST_F(Bridge, FilePickerGivesTheDeepestCommonFolderAndRelativeNames) {
    EXPECT_EQ(api.call("select_files"), ok(Json{{"root", ""}, {"selected", Json::array()}}));

    windows.answer = {card("A002.JPG").string(), card("A001.JPG").string(), card("clips/C001.MP4").string()};
    EXPECT_EQ(api.call("select_files"),
              ok(Json{{"root", card().string()}, {"selected", {"A002.JPG", "A001.JPG", "clips/C001.MP4"}}}));

    windows.answer = {card("clips/C001.MP4").string()};
    EXPECT_EQ(api.call("select_files"), ok(Json{{"root", card("clips").string()}, {"selected", {"C001.MP4"}}}));

    // Chosen through a link, a file counts where it really lies.
    fs::create_directory_symlink(card("clips"), temp_ / "shortcut");
    windows.answer = {(temp_ / "shortcut/C001.MP4").string(), card("A001.JPG").string()};
    EXPECT_EQ(api.call("select_files"),
              ok(Json{{"root", card().string()}, {"selected", {"clips/C001.MP4", "A001.JPG"}}}));
}

TEST_F(Bridge, FilePickerFailsWholeWhenAChosenFileIsGone) {
    windows.answer = {card("A001.JPG").string(), card("gone.JPG").string()};
    const Json answer = api.call("select_files");
    ASSERT_FALSE(answer["ok"].get<bool>());
    EXPECT_NE(answer["error"].get<std::string>().find("gone.JPG"), std::string::npos) << answer;
}

// Two folders whose names differ only in letter case are two folders here.
TEST_F(Bridge, FilePickerKeepsFoldersThatDifferOnlyInCaseApart) {
    testing::write_file(temp_ / "Card/x.jpg", "x");
    windows.answer = {card("A001.JPG").string(), (temp_ / "Card/x.jpg").string()};
    EXPECT_EQ(api.call("select_files"),
              ok(Json{{"root", temp_.path().string()}, {"selected", {"card/A001.JPG", "Card/x.jpg"}}}));
}

class DialogGuard : public Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        start_ = fs::current_path();
        fs::current_path(temp_.path());
        windows.browse_to = card("clips");
    }
    void TearDown() override { fs::current_path(start_); }
    fs::path start_;
};

TEST_F(DialogGuard, PutsTheWorkingDirectoryBackAfterEveryDialogCall) {
    const std::string id = queued("evento");
    struct Case {
        const char* call;
        Json args;
        fs::path answer;
    };
    const Case cases[] = {
        {"select_folder", Json::array(), card()},
        {"select_files", Json::array(), card("A001.JPG")},
        {"export_job", Json::array({id}), temp_ / "out.json"},
        {"export_pdf", Json::array({id}), temp_ / "out.pdf"},
    };
    for (const auto& c : cases) {
        windows.answer = {c.answer.string()};
        windows.fail = false;
        EXPECT_TRUE(api.call(c.call, c.args)["ok"].get<bool>()) << c.call;
        EXPECT_EQ(fs::current_path(), temp_.path()) << c.call;
        windows.fail = true;
        EXPECT_EQ(api.call(c.call, c.args), failure("diálogo falhou")) << c.call;
        EXPECT_EQ(fs::current_path(), temp_.path()) << c.call;
    }
}

TEST_F(DialogGuard, OtherCallsLeaveTheWorkingDirectoryToWhoeverChangedIt) {
    fs::current_path(card());
    api.call("jobs");
    EXPECT_EQ(fs::current_path(), card());
}

}  // namespace
}  // namespace veldan::desktop
