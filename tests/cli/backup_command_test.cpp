// veldan-cli backup, run as an operator would: real folders, the real workflow underneath.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "cli_process.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"
#include "workflow/process_lock.hpp"
#include "workflow/transitions.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;

class BackupCommand : public ::testing::Test {
protected:
    TempDir tree;
    std::map<std::string, std::string> env{{"LOCALAPPDATA", (tree / "appdata").string()}};

    fs::path data() const { return tree / "appdata" / "VELDAN"; }
    fs::path card() const { return tree / "card"; }
    std::string dest(const std::string& name) const {
        fs::create_directories(tree / name);
        return (tree / name).string();
    }
    void SetUp() override {
        write_file(card() / "DCIM/IMG_0001.JPG", "foto um");
        write_file(card() / "DCIM/100/IMG_0002.JPG", "foto dois");
        write_file(card() / "DCIM/clip.MP4", std::string(12 * 1024 * 1024, 'c'));
    }
    static bool has_line(const CliResult& result, const std::string& start) {
        const auto lines = result.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
    }
};

TEST_F(BackupCommand, MasterIngestsIntoThePrimaryAndTwoMoreDestinations) {
    const auto result = run_cli({"backup", card().string(), "--primary", dest("principal"), "--dest", dest("b"), "--dest",
                                 dest("c"), "--folder", "Casamento", "--client", "Ana", "--operator", "Rui"},
                                env);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(has_line(result, "Arquivos: 3")) << result.out;
    EXPECT_TRUE(has_line(result, "[INGESTING] principal")) << result.out;
    EXPECT_TRUE(has_line(result, "  PRINCIPAL 1/3 ")) << "one line per file off a terminal\n" << result.out;
    EXPECT_TRUE(has_line(result, "Estado final: VERIFIED")) << result.out;
    std::vector<std::string> pdfs;
    for (const auto& line : result.lines()) {
        if (line.starts_with("Relatório PDF: ")) pdfs.push_back(line.substr(std::string("Relatório PDF: ").size()));
    }
    EXPECT_EQ(pdfs.size(), 4u) << "the local copy and one per backup folder\n" << result.out;
    for (const auto* root : {"principal", "b", "c"}) {
        const auto folder = tree / root / "Casamento";
        EXPECT_EQ(read_file(folder / "DCIM/100/IMG_0002.JPG"), "foto dois") << root;
        EXPECT_TRUE(fs::exists(folder / "VELDAN_REPORT.json")) << root;
        EXPECT_EQ(std::count_if(pdfs.begin(), pdfs.end(),
                                [&](const std::string& pdf) { return fs::path(pdf).parent_path() == folder; }),
                  1)
            << root;
    }
    for (const auto& pdf : pdfs) EXPECT_EQ(read_file(pdf).substr(0, 5), "%PDF-") << pdf;
    EXPECT_FALSE(fs::is_empty(data() / "relatorios")) << "the local reports";
    // The further folders carry the primary's history on, with their own check on top.
    for (const auto& [root, generation] : std::vector<std::pair<std::string, int>>{{"principal", 1}, {"b", 2}, {"c", 2}}) {
        EXPECT_TRUE(has_line(result, "Histórico ASC MHL selado: geração " + std::to_string(generation) + ", XXH128 em " +
                                         (tree / root / "Casamento").string()))
            << result.out;
    }
}

// The database refuses the primary copy's report: both commands that follow a job end, say
// which job kept its last stored state, and leave it in ERROR rather than running it again.
TEST_F(BackupCommand, AResultTheDatabaseRefusesEndsTheCommandSayingSo) {
    const auto request = [&](const std::string& primary) {
        return core::json_compact(core::Json{{"source", card().string()}, {"primary", primary}, {"folder", "Evento"}});
    };
    const std::vector<std::vector<std::string>> commands = {
        {"backup", card().string(), "--primary", dest("principal"), "--folder", "Evento"},
        {"call", "queue", request(dest("outra")), "--wait"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        fs::remove_all(tree / "appdata");
        {
            const workflow::WorkflowDB db(data());
            db.connection([](workflow::Connection& connection) {
                connection.execute("CREATE TRIGGER refuse_reports BEFORE INSERT ON operation_lists "
                                   "WHEN NEW.section = 'master_report' BEGIN SELECT RAISE(ABORT, 'relatório recusado'); END;");
            });
        }
        const auto result = run_cli(command, env);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.err.find("Não foi possível gravar o trabalho "), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("relatório recusado"), std::string::npos) << result.err;
        const workflow::WorkflowDB db(data());
        const auto jobs = db.load();
        ASSERT_EQ(jobs.size(), 1U);
        EXPECT_EQ(jobs[0].state, workflow::ERROR) << jobs[0].detail;
        EXPECT_TRUE(jobs[0].detail.starts_with("Falha de operação: UnstoredChange: ")) << jobs[0].detail;
    }
}

TEST_F(BackupCommand, DirectWithTheCheckPostponedEndsCopied) {
    const auto result = run_cli({"backup", card().string(), "--dest", dest("b"), "--dest", dest("c"), "--folder", "Evento",
                                 "--strategy", "fila", "--defer-check", "--mhl", "off"},
                                env);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(has_line(result, "Estado final: COPIED")) << result.out;
    EXPECT_TRUE(fs::exists(tree / "c/Evento/DCIM/clip.MP4"));
    EXPECT_FALSE(fs::exists(tree / "b/Evento/ascmhl")) << "no history was asked for";
    EXPECT_EQ(result.out.find("Histórico ASC MHL"), std::string::npos) << result.out;
}

TEST_F(BackupCommand, AnOccupiedTargetAsksThenTakesTheSequentialFolder) {
    const std::vector<std::string> args = {"backup", card().string(), "--dest", dest("b"), "--folder", "Evento"};
    ASSERT_EQ(run_cli(args, env).status, 0);

    const auto asked = run_cli(args, env);
    EXPECT_EQ(asked.status, 3) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("Evento_002"), std::string::npos) << asked.out;
    EXPECT_FALSE(fs::exists(tree / "b/Evento_002"));

    auto sequence = args;
    sequence.insert(sequence.end(), {"--on-conflict", "sequence"});
    const auto queued = run_cli(sequence, env);
    ASSERT_EQ(queued.status, 0) << queued.out << queued.err;
    EXPECT_TRUE(fs::exists(tree / "b/Evento_002/DCIM/clip.MP4"));
}

TEST_F(BackupCommand, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"backup"},
        {"backup", "/tmp"},
        {"backup", "/tmp", "--dest"},
        {"backup", "/tmp", "--dest", "/x", "--strategy", "rapida"},
        {"backup", "/tmp", "--dest", "/x", "--on-conflict", "replace"},
        {"backup", "/tmp", "--dest", "/x", "--nada"},
        {"backup", "/tmp", "--dest", "/x", "--mhl", "sha256"},
        {"backup", "/tmp", "--dest", "/x", "--mhl"},
        {"backup", "/tmp", "/tmp2", "--dest", "/x"},
    };
    for (const auto& args : cases) {
        const auto result = run_cli(args, env);
        EXPECT_EQ(result.status, 2) << args.size() << result.err;
        EXPECT_NE(result.err.find("veldan-cli backup"), std::string::npos) << result.err;
    }
}

// Without a folder name the copy would land among whatever the destination's root holds.
TEST_F(BackupCommand, WithoutAFolderNameItAsksOrCopiesIntoTheRootOnlyWhenTold) {
    const auto refused = run_cli({"backup", card().string(), "--dest", dest("b")}, env);
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("--folder NOME, ou --no-folder"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_empty(tree / "b"));

    for (const auto& folder : {"", "  "}) {
        const auto blank = run_cli({"backup", card().string(), "--dest", dest("b"), "--folder", folder}, env);
        EXPECT_EQ(blank.status, 2) << blank.err;
    }
    EXPECT_EQ(run_cli({"backup", card().string(), "--dest", dest("b"), "--folder", "E", "--no-folder"}, env).status, 2);

    const auto root = run_cli({"backup", card().string(), "--dest", dest("b"), "--no-folder"}, env);
    ASSERT_EQ(root.status, 0) << root.out << root.err;
    EXPECT_TRUE(fs::exists(tree / "b/DCIM/clip.MP4"));
}

// Warnings reach the operator on standard error, beside the errors; a refusal for files already
// there lists a screenful and counts the rest.
TEST_F(BackupCommand, AConflictRefusalListsAScreenfulAndCountsTheRest) {
    for (int n = 0; n < 30; ++n) write_file(card() / "DCIM/200" / ("IMG_" + std::to_string(n) + ".JPG"), "foto");
    const std::vector<std::string> args = {"backup", card().string(), "--dest", dest("b"), "--folder", "Evento"};
    ASSERT_EQ(run_cli(args, env).status, 0);
    const auto asked = run_cli(args, env);
    EXPECT_EQ(asked.status, 3) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("Colisões: 33 (33 com o mesmo tamanho, 0 diferentes)"), std::string::npos) << asked.out;
    EXPECT_NE(asked.out.find("    e mais 13 arquivos\n"), std::string::npos) << asked.out;
    EXPECT_EQ(asked.out.find("idêntic"), std::string::npos) << "sizes were compared, not contents\n" << asked.out;
    const auto lines = asked.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("    mesmo tamanho "); }),
              20);
}

TEST_F(BackupCommand, ARefusedRequestEndsWithItsMessage) {
    const auto result = run_cli({"backup", card().string(), "--dest", (card() / "DCIM").string(), "--no-folder"}, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Destino não pode conter a origem ou estar dentro dela."), std::string::npos)
        << result.err;
}

TEST_F(BackupCommand, ASecondProcessOnTheSameDataDirectoryIsRefused) {
    auto held = workflow::ProcessLock::try_acquire(data());
    ASSERT_TRUE(held.has_value());
    const auto result = run_cli({"backup", card().string(), "--dest", dest("b"), "--no-folder"}, env);
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, "O VELDAN Zud Iriza já está aberto.\n");
    EXPECT_FALSE(fs::exists(tree / "b/DCIM"));
}

TEST_F(BackupCommand, AQueuedJobLeftByAnEarlierRunIsCopiedToo) {
    {
        workflow::WorkflowManager earlier(data(), false);
        const auto queued = earlier.enqueue(core::Json{{"source", card().string()},
                                                       {"destinations", {dest("antes")}},
                                                       {"folder", "Anterior"},
                                                       {"mode", "direct"}});
        ASSERT_FALSE(queued["needs_choice"].get<bool>());
    }
    write_file(tree / "card2/foto.jpg", "outra");
    const auto result = run_cli({"backup", (tree / "card2").string(), "--dest", dest("b"), "--folder", "Novo"}, env);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(tree / "b/Novo/foto.jpg"));
    EXPECT_TRUE(fs::exists(tree / "antes/Anterior/DCIM/clip.MP4")) << "the command waited for the earlier job";
}

TEST_F(BackupCommand, ARefusedRequestLeavesEarlierQueuedJobsAlone) {
    std::string earlier_id;
    {
        workflow::WorkflowManager earlier(data(), false);
        const auto queued = earlier.enqueue(core::Json{{"source", card().string()},
                                                       {"destinations", {dest("antes")}},
                                                       {"folder", "Anterior"},
                                                       {"mode", "direct"}});
        earlier_id = queued["job_id"];
    }
    const auto result = run_cli({"backup", card().string(), "--dest", (card() / "DCIM").string(), "--no-folder"}, env);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    workflow::WorkflowManager after(data(), false);
    EXPECT_EQ(after.job(earlier_id)["state"], "QUEUED") << "left for the next run, neither cut short nor cancelled";
}

// Ctrl-C reaches the job at the line that names `marker`: the run ends as an interrupted one,
// whatever state the cancel left the job in.
TEST_F(BackupCommand, CtrlCCancelsTheJobAndWaitsForItsEnd) {
    struct InterruptCase {
        std::vector<std::string> args;
        std::string marker;
        std::string final_line;
    };
    // Enough bytes for the copy, or the check, to be still reading when the signal lands.
    fs::resize_file(card() / "DCIM/clip.MP4", 96ULL << 20);
    const std::vector<InterruptCase> cases = {
        {{"backup", card().string(), "--primary", dest("principal"), "--folder", "Evento"},
         "DCIM/clip.MP4",
         "Estado final: CANCELLED"},
        // The final check is the part cancelled: the job ends COPIED, the run still failed.
        {{"backup", card().string(), "--dest", dest("b"), "--dest", dest("c"), "--folder", "Evento", "--strategy",
          "fila"},
         "CHECAGEM",
         "Estado final: COPIED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        bool signalled = false;
        const auto result = run_cli(c.args, env, "", [&](const std::string& line, int pid) {
            if (!signalled && line.find(c.marker) != std::string::npos) {
                signalled = true;
                kill(pid, SIGINT);
            }
        });
        ASSERT_TRUE(signalled) << result.out;
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_TRUE(has_line(result, c.final_line)) << result.out;
    }
    EXPECT_FALSE(fs::exists(tree / "principal/Evento/DCIM/clip.MP4"));
}


// A crash (kill -9) in the middle of a card copy: the next start repairs the job from its
// stored state, and the events that reached the disk are the run's first ones, in order.
TEST_F(BackupCommand, AKilledBackupIsRepairedFromItsStateAtTheNextStart) {
    struct KillCase {
        std::vector<std::string> args;
        std::string phase;
        workflow::Row copying_row;
    };
    fs::resize_file(card() / "DCIM/clip.MP4", 96ULL << 20);
    const std::vector<KillCase> cases = {
        {{"backup", card().string(), "--dest", dest("b"), "--folder", "Direto"}, "DIRETA",
         workflow::Row::direct_copy_starts},
        {{"backup", card().string(), "--primary", dest("principal"), "--dest", dest("c"), "--folder", "Mestre"},
         "PRINCIPAL", workflow::Row::primary_copy_starts},
    };
    const std::vector<std::string> scan_order = {"DCIM/100/IMG_0002.JPG", "DCIM/clip.MP4", "DCIM/IMG_0001.JPG"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        bool killed = false;
        const auto result = run_cli(c.args, env, "", [&](const std::string& line, int pid) {
            if (!killed && line.find("DCIM/clip.MP4") != std::string::npos) {
                killed = true;
                kill(pid, SIGKILL);
            }
        });
        ASSERT_TRUE(killed) << result.out;
        EXPECT_EQ(result.status, 128 + SIGKILL) << result.out << result.err;

        workflow::WorkflowManager after(data(), false);
        const auto jobs = after.list_jobs();
        ASSERT_FALSE(jobs.empty());
        const auto id = jobs.front()["id"].get<std::string>();
        const auto job = after.job(id);
        EXPECT_EQ(job["state"], "INTERRUPTED");
        EXPECT_EQ(job["stage"], "origem");
        EXPECT_EQ(job["detail"], "Interrompido: verifique o cartão antes de retomar.");

        std::vector<std::string> messages;
        std::vector<std::string> files;
        const std::string file_prefix = "[" + c.phase + "] file: ";
        for (const auto& event : after.test_db().events(id, workflow::WorkflowDB::MAX_EVENT_LIMIT)) {
            messages.push_back(event.message);
            if (event.message.starts_with(file_prefix)) files.push_back(event.message.substr(file_prefix.size()));
        }
        ASSERT_GE(messages.size(), 2u);
        EXPECT_TRUE(messages[0].starts_with("Fila criada.")) << messages[0];
        EXPECT_EQ(messages[1], workflow::transition(c.copying_row).detail);
        ASSERT_LE(files.size(), scan_order.size());
        EXPECT_TRUE(std::equal(files.begin(), files.end(), scan_order.begin())) << "a prefix of the scan order";
    }
}

}  // namespace
}  // namespace veldan::testing
