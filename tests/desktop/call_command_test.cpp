// veldan-cli call, run the way a script would: one envelope per call on standard output.
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/cli_process.hpp"
#include "core/json.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "workflow/process_lock.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
using testing::run_cli;
namespace fs = std::filesystem;

class CallCommand : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(temp_ / "card/DCIM/100/IMG_0001.JPG", std::string(300000, 'a'));
        testing::write_file(temp_ / "card/DCIM/100/IMG_0002.JPG", "segunda foto");
        testing::write_file(temp_ / "card/Vídeo.MP4", std::string(5 * 1024 * 1024 + 17, 'v'));
        fs::create_directories(temp_ / "primary");
        fs::create_directories(temp_ / "second");
    }

    testing::CliResult call(std::vector<std::string> args) {
        args.insert(args.begin(), "call");
        return run_cli(args, {{"LOCALAPPDATA", (temp_ / "local").string()}});
    }

    // The one line a call prints, parsed.
    static Json envelope(const testing::CliResult& result) {
        const auto lines = result.lines();
        EXPECT_EQ(lines.size(), 1u) << result.out << result.err;
        return lines.empty() ? Json() : Json::parse(lines.front());
    }

    std::string spec() const {
        return core::json_compact(Json{{"source", (temp_ / "card").string()},
                                       {"primary", (temp_ / "primary").string()},
                                       {"destinations", {(temp_ / "second").string()}},
                                       {"folder", "Ensaio Jaú"},
                                       {"client", "Estúdio Ângulo"}});
    }

    testing::TempDir temp_;
};

TEST_F(CallCommand, PreviewsQueuesRunsAndReportsAJob) {
    const auto preview = call({"preflight", spec()});
    EXPECT_EQ(preview.status, 0) << preview.err;
    const Json previewed = envelope(preview);
    EXPECT_EQ(previewed["data"]["total_files"], 3);
    EXPECT_EQ(previewed["data"]["total_bytes"], 300000 + 12 + 5 * 1024 * 1024 + 17);

    const auto queued = call({"queue", spec(), "--wait"});
    EXPECT_EQ(queued.status, 0) << queued.err;
    const std::string id = envelope(queued)["data"]["job_id"];
    EXPECT_NE(queued.err.find(id + " VERIFIED"), std::string::npos) << queued.err;

    const Json jobs = envelope(call({"jobs"}))["data"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["id"], id);
    EXPECT_EQ(jobs[0]["state"], "VERIFIED");
    EXPECT_EQ(jobs[0]["client"], "Estúdio Ângulo");

    const Json events = envelope(call({"events", id}))["data"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["message"].get<std::string>().rfind("Fila criada. Pasta: Ensaio Jaú;", 0), 0) << events[0];
    const Json hashes = envelope(call({"events", id, "HASH", "2"}))["data"];
    ASSERT_EQ(hashes.size(), 2u);
    for (const auto& event : hashes) EXPECT_EQ(event["level"], "HASH");

    const Json known = envelope(call({"known_backups", (temp_ / "card").string()}))["data"];
    ASSERT_EQ(known["matches"].size(), 1u) << known;
    EXPECT_EQ(known["matches"][0]["id"], id);
    EXPECT_EQ(known["matches"][0]["present"], 3);
    EXPECT_EQ(known["new_files"], 0);

    const Json report = envelope(call({"report", id}))["data"];
    EXPECT_EQ(report["job"]["state"], "VERIFIED");
    EXPECT_EQ(report["primary"]["state"], "CONCLUÍDO E VERIFICADO");
    for (const char* root : {"primary", "second"}) {
        EXPECT_EQ(testing::read_file(temp_ / root / "Ensaio Jaú/DCIM/100/IMG_0002.JPG"), "segunda foto") << root;
        EXPECT_EQ(fs::file_size(temp_ / root / "Ensaio Jaú/Vídeo.MP4"), 5u * 1024 * 1024 + 17) << root;
    }
}

TEST_F(CallCommand, WithoutWaitingTheJobStaysQueuedForTheNextRun) {
    const std::string id = envelope(call({"queue", spec()}))["data"]["job_id"];
    EXPECT_EQ(envelope(call({"job", id}))["data"]["state"], "QUEUED");
    const auto waited = call({"jobs", "--wait"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_NE(waited.err.find(id + " VERIFIED"), std::string::npos) << waited.err;
    EXPECT_EQ(envelope(call({"job", id}))["data"]["state"], "VERIFIED");
}

TEST_F(CallCommand, ExitStatusFollowsTheEnvelope) {
    const auto unknown = call({"job", "nope"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "{\"ok\": false, \"error\": \"'nope'\"}\n");

    const std::string id = envelope(call({"queue", spec()}))["data"]["job_id"];
    const auto refused = call({"pause", id});
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(envelope(refused),
              Json({{"ok", true}, {"data", {{"error", "Não existe transferência ativa para pausar."}}}}));

    EXPECT_EQ(call({"format_disk"}).status, 1);
    EXPECT_EQ(call({}).status, 2);
    EXPECT_EQ(call({"select_folder", "--path"}).status, 2);
}

TEST_F(CallCommand, WordsThatAreNotJsonAreTexts) {
    EXPECT_EQ(envelope(call({"job", "abc"}))["error"], "'abc'");
    EXPECT_EQ(envelope(call({"job", "1234567890e1"}))["error"], "'1234567890e1'");
    EXPECT_EQ(envelope(call({"job", "\"quoted\""}))["error"], "'quoted'");
    EXPECT_EQ(envelope(call({"boot", "fila"})),
              Json({{"ok", true}, {"data", {{"detail", "0 operações restauradas do histórico"}}}}));
}

TEST_F(CallCommand, AnEventLimitBeyondAnyIntegerIsClamped) {
    const std::string id = envelope(call({"queue", spec()}))["data"]["job_id"];
    const auto huge = call({"events", id, "todos", "99999999999999999999999"});
    EXPECT_EQ(huge.status, 0) << huge.out;
    EXPECT_TRUE(envelope(huge)["data"].is_array()) << huge.out;
    const auto negative = call({"events", id, "todos", "-99999999999999999999999"});
    EXPECT_EQ(envelope(negative)["ok"], true) << negative.out;
}

TEST_F(CallCommand, CtrlCWhileWaitingSaysWhatBecomesOfTheJobs) {
    // Enough bytes that the copy is still running when the signal comes.
    fs::resize_file(temp_ / "card/Vídeo.MP4", 256ULL << 20);
    bool signalled = false;
    const auto result = run_cli({"call", "queue", spec(), "--wait"}, {{"LOCALAPPDATA", (temp_ / "local").string()}}, "",
                                [&](const std::string&, int pid) {
                                    if (!signalled) kill(pid, SIGINT);
                                    signalled = true;
                                });
    ASSERT_TRUE(signalled);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("Espera interrompida: as transferências em andamento serão canceladas"),
              std::string::npos)
        << result.err;
}

TEST_F(CallCommand, DialogsAnswerWithTheGivenPathsOrAsCancelled) {
    EXPECT_EQ(envelope(call({"select_folder"})), Json({{"ok", true}, {"data", ""}}));
    EXPECT_EQ(envelope(call({"select_folder", "--path", "/media/CARD"}))["data"], "/media/CARD");
    const std::string folder = (temp_ / "card/DCIM/100").string();
    EXPECT_EQ(envelope(call(
                  {"select_files", "--path", folder + "/IMG_0002.JPG", "--path", folder + "/IMG_0001.JPG"}))["data"],
              Json({{"root", folder}, {"selected", {"IMG_0002.JPG", "IMG_0001.JPG"}}}));

    const std::string id = envelope(call({"queue", spec()}))["data"]["job_id"];
    EXPECT_EQ(envelope(call({"export_job", id}))["data"], Json({{"cancelled", true}}));
    const fs::path out = temp_ / "relatorio.json";
    EXPECT_EQ(envelope(call({"export_job", id, "--path", out.string()}))["data"], Json({{"path", out.string()}}));
    EXPECT_EQ(Json::parse(testing::read_file(out))["job"]["id"], id);
}

// Each call is a new process that loads the jobs stored earlier: their cards are still off limits.
TEST_F(CallCommand, AnExportOntoTheCardOfAStoredJobIsRefused) {
    const std::string id = envelope(call({"queue", spec()}))["data"]["job_id"];
    const fs::path on_card = temp_ / "card/DCIM/100/IMG_0001.JPG";
    const std::string before = testing::read_file(on_card);
    for (const char* export_call : {"export_job", "export_pdf"}) {
        const auto refused = call({export_call, id, "--path", on_card.string()});
        EXPECT_EQ(refused.status, 1) << export_call;
        EXPECT_EQ(envelope(refused)["error"], "Não é permitido salvar na origem de um trabalho: " + on_card.string());
    }
    EXPECT_TRUE(testing::read_file(on_card) == before) << "the card file was changed";
}

// While the window or a backup holds the data directory, what it stored can still be read;
// nothing that would change a job runs beside it, and a control says where to give it.
TEST_F(CallCommand, BesideAnotherProcessOnlyReadingCallsAnswer) {
    const std::string id = envelope(call({"queue", spec()}))["data"]["job_id"];
    const auto held = workflow::ProcessLock::try_acquire(temp_ / "local/VELDAN");
    ASSERT_TRUE(held);

    const Json jobs = envelope(call({"jobs"}));
    ASSERT_EQ(jobs["ok"], true) << jobs;
    ASSERT_EQ(jobs["data"].size(), 1u);
    EXPECT_EQ(jobs["data"][0]["id"], id);
    EXPECT_EQ(envelope(call({"job", id}))["data"]["state"], "QUEUED");
    EXPECT_EQ(envelope(call({"report", id}))["data"]["job"]["id"], id);
    const Json events = envelope(call({"events", id, "todos", "1"}))["data"];
    EXPECT_EQ(events.size(), 1u) << events;
    const auto unknown = call({"job", "nope"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "{\"ok\": false, \"error\": \"'nope'\"}\n");

    struct Refused {
        std::vector<std::string> args;
        bool says_how;
    };
    for (const Refused& c : {Refused{{"pause", id}, true}, Refused{{"cancel", id}, true},
                             Refused{{"queue", spec()}, false}, Refused{{"jobs", "--wait"}, false}}) {
        const auto result = call(c.args);
        EXPECT_EQ(result.status, 4) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
        EXPECT_NE(result.err.find("O VELDAN Zud Iriza já está aberto."), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("botões Pausar, Retomar e Cancelar") != std::string::npos, c.says_how) << result.err;
    }
    EXPECT_EQ(envelope(call({"jobs"}))["data"].size(), 1u) << "nothing was queued beside the other process";
}

// A real card: an exFAT image on a loop device, listed with what the card itself says, recorded
// with its serial, and kept from ejection first because its copy is not verified, then because
// a loop device is no removable bus.
TEST_F(CallCommand, ACardIsListedRecordedAndEjectedOnlyFromARemovableBus) {
    testing::ExfatImage image(64ULL << 20, {"CARTAO", "0x1234ABCD"});
    if (!image.skip_reason().empty()) GTEST_SKIP() << image.skip_reason();
    testing::write_file(image.path() / "DCIM/100/IMG_0001.JPG", std::string(300000, 'a'));
    const std::string card = image.path().string();

    const Json volumes = envelope(call({"volumes"}))["data"];
    const auto found = std::find_if(volumes.begin(), volumes.end(), [&](const Json& v) { return v["root"] == card; });
    ASSERT_NE(found, volumes.end()) << volumes;
    EXPECT_EQ((*found)["label"], "CARTAO");
    EXPECT_EQ((*found)["serial"], 0x1234ABCD);
    EXPECT_GT((*found)["total"].get<std::uint64_t>(), 60u << 20);
    EXPECT_EQ((*found)["capacity"], (*found)["total"]);
    EXPECT_GT((*found)["free"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE((*found)["disk"].is_number());

    const std::string spec = core::json_compact(
        Json{{"source", card}, {"primary", (temp_ / "primary").string()}, {"folder", "Cartao"}});
    EXPECT_EQ(envelope(call({"preflight", spec}))["data"]["source_volume"],
              (Json{{"root", card}, {"serial", 0x1234ABCD}, {"disk", (*found)["disk"]}}));
    const std::string id = envelope(call({"queue", spec}))["data"]["job_id"];
    const auto early = call({"eject_card", id});
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(envelope(early)["error"], "A cópia principal ainda não está verificada; ejeção bloqueada.");

    ASSERT_EQ(call({"jobs", "--wait"}).status, 0);
    EXPECT_EQ(envelope(call({"job", id}))["data"]["state"], "VERIFIED");
    const auto refused = call({"eject_card", id});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(envelope(refused)["error"], "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo.");
    EXPECT_TRUE(image.mounted());
    EXPECT_EQ(fs::file_size(image.path() / "DCIM/100/IMG_0001.JPG"), 300000u);
}

// The shipped program, on a machine without network: both built-in sources are named in order,
// and the installation refuses on this system before asking anything.
TEST_F(CallCommand, UpdatesWithoutNetworkFailCleanly) {
    if (std::system("unshare --net true >/dev/null 2>&1") != 0) GTEST_SKIP() << "sem unshare --net (precisa de root)";
    const auto run = [&](const std::string& name) {
        const std::string command = "LOCALAPPDATA='" + (temp_ / "local").string() + "' unshare --net " VELDAN_CLI
                                    " call " + name + " 2>/dev/null";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int status = pipe != nullptr ? pclose(pipe) : -1;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        return Json::parse(out);
    };
    const Json checked = run("check_updates");
    EXPECT_EQ(checked["ok"], false);
    const std::string error = checked.value("error", "");
    EXPECT_TRUE(error.starts_with("Não foi possível consultar atualizações: veldan.com.br: ")) << error;
    EXPECT_NE(error.find(" | github.com: "), std::string::npos) << error;
    EXPECT_EQ(run("install_update"),
              (Json{{"ok", false}, {"error", "Atualização automática disponível somente no Windows."}}));
}

}  // namespace
}  // namespace veldan::desktop
