// A primary copy that changed after the card phase: the distribution reads it against the card's
// hash and refuses it, and then the job must stop calling the primary folder verified, say which
// file it is, and go back to the card on a retry; a destination's own failure must not.
#include "workflow/primary_damage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "engine/config.hpp"
#include "manager_fixture.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;
using veldan::testing::read_file;
using veldan::testing::write_file;

// The card's first photo holds "primeira foto" and the second "segunda foto". These relative names
// also key the report rows, even when the copy in the primary folder has another name.
constexpr std::string_view DAMAGED = "DCIM/IMG_0001.JPG";
constexpr std::string_view TOUCHED = "DCIM/IMG_0002.JPG";

// One byte turned, size and modification time as they were: only a hash tells.
void alter_keeping_size_and_time(const fs::path& file) {
    // Read before the write, because writing moves the modification time.
    const auto time = fs::last_write_time(file);
    std::string bytes = read_file(file);
    // Flips the lowest bit of the first byte, so 'p' becomes 'q' and "primeira foto" turns into
    // "qrimeira foto" at the same length. The file must not be empty.
    bytes[0] ^= 1;
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the time is put back: bytes still buffered would otherwise be written
    // afterwards and move the time again.
    out.close();
    fs::last_write_time(file, time);
}

// Returns a copy, so callers may pass a temporary report and keep the row. A missing row records a
// failure without stopping the test, and the caller goes on with an empty object.
Json row_of(const Json& report, std::string_view relative) {
    for (const auto& row : report.at("files")) {
        if (row["relative"] == relative) return row;
    }
    ADD_FAILURE() << "no row for " << relative;
    return Json::object();
}

// Matches the event's file exactly and skips messages that open with "[", so the counts the tests
// check cover the unbracketed errors alone.
std::vector<OperationEvent> errors_about(WorkflowManager& manager, const std::string& id, std::string_view file) {
    std::vector<OperationEvent> found;
    for (const auto& event : manager.test_db().events(id, 5000, LEVEL_ERROR)) {
        if (event.file == file && !event.message.starts_with("[")) found.push_back(event);
    }
    return found;
}

// How the primary copy of a file is spoiled between the card phase and the distribution's read.
enum class Spoil { bytes_before_distribution, time_during_distribution };

// Members are destroyed in reverse order, the journal before the manager, so TearDown shuts the
// manager down while the journal it reports to is still alive.
class PrimaryDamage : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        manager = std::make_unique<WorkflowManager>(data());
        journal.attach(*manager);
    }
    // Some tests have already shut this manager down by now, so shutdown must accept a second
    // call.
    void TearDown() override { manager->shutdown(); }

    // The job is given "principal" and the copies land in "Evento" below it. This full path is
    // also the key of the primary copy in the outcomes and in destination_status.
    std::string primary_folder() const { return (temp / "principal" / "Evento").string(); }

    // A master job distributed to `destinations` whose primary copy is spoiled on the way: the
    // copy of the first photo, whatever its name in the primary folder, or the second photo.
    JobRecord spoiled_job(const std::vector<std::string>& destinations, Spoil spoil, bool merge = false) {
        // The flag lets the first matching event do the damage and no later one. The hook stays in
        // the journal after this method returns, and a retry passes through the same states again:
        // without the flag its fresh copy would be spoiled too. Shared ownership keeps the flag
        // alive as long as the hook.
        auto spoiled = std::make_shared<std::atomic<bool>>(false);
        journal.on_event = [this, spoil, spoiled](const std::string&, const Json& event) {
            const fs::path primary = primary_folder();
            // Altered once the card is released, before the distribution worker can take the job.
            if (spoil == Spoil::bytes_before_distribution && event["kind"] == "state" &&
                event["state"] == PENDING_DISTRIBUTION && !spoiled->exchange(true)) {
                // Searched by content because a renamed copy has another name; the unrelated file
                // that holds the photo's original name does not match and is left alone.
                for (const auto& entry : fs::directory_iterator(primary / "DCIM")) {
                    if (read_file(entry.path()) == "primeira foto") alter_keeping_size_and_time(entry.path());
                }
            }
            // Touched after the distribution's scan, before its turn comes.
            if (spoil == Spoil::time_during_distribution && event["kind"] == "file" &&
                event["phase"] == "DISTRIBUIÇÃO" && !spoiled->exchange(true)) {
                // Five seconds forward with the bytes untouched, so the copy is refused for its
                // time and not for its hash.
                fs::last_write_time(primary / TOUCHED,
                                    fs::last_write_time(primary / TOUCHED) + std::chrono::seconds(5));
            }
        };
        // The hook above has to be in place before the job is queued, or the event it waits for
        // could pass unseen.
        auto job = job_for({.destinations = destinations, .primary = folder("principal")});
        // With merge set, a photo whose name is taken by a different file is stored under a new
        // name beside it.
        job.request.rename_conflicts = merge;
        // Kept in the fixture so that a test can ask for the job's view, events and retry after
        // this method has returned.
        id = queue(*manager, job);
        return wait_finished(*manager, id);
    }

    std::unique_ptr<WorkflowManager> manager;
    Journal journal;
    std::string id;
};

// Each case runs a whole job on its own data root, then checks in turn the report, the view, the
// manifest on disk, the event, the folders and a reloaded manager, since each of them could go on
// calling the copy verified.
TEST_F(PrimaryDamage, AChangedPrimaryCopyIsFailedNamedAndMovedAside) {
    struct Case {
        std::string name;
        std::size_t destinations;
        // A different file already held the photo's name in the primary folder.
        bool renamed;
    };
    // One destination copies the file on its own, with its retries; two read it once for both.
    const std::vector<Case> cases = {
        {"one destination", 1, false}, {"two destinations", 2, false}, {"a renamed primary copy", 1, true}};
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& test = cases[n];
        SCOPED_TRACE(test.name);
        const fs::path data_root = temp / ("dados" + std::to_string(n));
        std::vector<std::string> destinations;
        for (std::size_t d = 0; d < test.destinations; ++d) {
            // Case 1 with two destinations gives "d10" and "d11", so no case finds files left by
            // another.
            destinations.push_back(folder("d" + std::to_string(n) + std::to_string(d)));
        }
        // The old manager stops before the new one replaces it, and the journal must then be
        // attached to the new one.
        manager->shutdown();
        manager = std::make_unique<WorkflowManager>(data_root);
        journal.attach(*manager);
        // The previous case left its isolated copy and its manifest here. The clearing comes
        // before the write below, which must survive it.
        fs::remove_all(temp / "principal");
        if (test.renamed) write_file(fs::path(primary_folder()) / DAMAGED, "outra foto com o mesmo nome");
        // The renamed copy keeps this name in the job's detail, in the event and in the
        // destinations, while its report row is still found under the card's name, DAMAGED.
        const std::string name = test.renamed ? "DCIM/IMG_0001_VELDAN_2.JPG" : std::string(DAMAGED);

        const auto job = spoiled_job(destinations, Spoil::bytes_before_distribution, test.renamed);
        ASSERT_EQ(job.state, DISTRIBUTION_ERROR);
        EXPECT_EQ(job.stage, STAGE_DISTRIBUTION);
        EXPECT_EQ(job.detail, fill(transition(Row::primary_damaged).detail, {{"files", name}}));

        // The copy that changed is failed in the primary report; the others stay verified.
        const Json primary = job.master_report.whole();
        EXPECT_EQ(primary["state"], engine::STATE_FAILED);
        const Json outcome = row_of(primary, DAMAGED)["destinations"][primary_folder()];
        EXPECT_EQ(outcome["status"], engine::STATUS_ERROR);
        EXPECT_EQ(outcome["error"],
                  "Distribuição: a cópia principal não confere mais com o SHA-256 do cartão; cópia isolada para nova "
                  "tentativa");
        // No hash and no pending check: the copy counts as failed, not as one still waiting to be
        // confirmed.
        EXPECT_EQ(outcome["verified_sha256"], "");
        EXPECT_EQ(outcome["pending_check"], false);
        EXPECT_NE(row_of(primary, TOUCHED)["destinations"][primary_folder()]["verified_sha256"], "");
        // Three files in one primary folder make 3 expected copies: 2 verified, 1 failed and 0
        // pending. The damaged copy has to leave the verified count when it enters the failed one.
        EXPECT_EQ(primary["summary"]["verified_copies"], 2);
        EXPECT_EQ(primary["summary"]["failed_copies"], 1);
        EXPECT_EQ(primary["summary"]["pending_check"], 0);
        EXPECT_EQ(primary["summary"]["expected_copies"], 3);

        // The views, the card and the primary folder's own manifest no longer call it verified.
        const Json view = manager->job(id);
        EXPECT_EQ(view["destination_status"][primary_folder()]["state"], "ERROR");
        EXPECT_EQ(view["destination_status"][primary_folder()]["failed_files"], 1);
        // The card is needed for the retry, so it must not be offered for removal.
        EXPECT_FALSE(view["safe_to_eject"]);
        // Read from disk, because the manifest is a separate copy of the report and has to be
        // rewritten as well.
        const Json manifest = Json::parse(read_file(fs::path(primary_folder()) / "VELDAN_REPORT.json"));
        EXPECT_EQ(manifest["state"], engine::STATE_FAILED);
        EXPECT_EQ(manifest["summary"]["failed_copies"], 1);

        // The event names the file and where the damaged copy went; that name is free for the card.
        const std::string isolated = name + ".veldan-divergente-" + primary["job_id"].get<std::string>();
        const auto events = errors_about(*manager, id, name);
        // One event for the file, whether one destination tried several times or two shared a
        // read.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, "A cópia principal de " + name +
                                         " não confere mais com o SHA-256 do cartão. Ela "
                                         "foi isolada como " +
                                         isolated + " para ser copiada de novo do cartão.");
        EXPECT_EQ(events[0].destination, primary_folder());
        EXPECT_FALSE(fs::exists(fs::path(primary_folder()) / name));
        // The altered bytes are kept under the isolated name, not deleted.
        EXPECT_EQ(read_file(fs::path(primary_folder()) / isolated), "qrimeira foto");
        // The failure is per file: no destination receives the damaged photo, and the second photo
        // still reaches each of them.
        for (const auto& destination : destinations) {
            EXPECT_FALSE(fs::exists(fs::path(destination) / "Evento" / name)) << destination;
            EXPECT_EQ(read_file(fs::path(destination) / "Evento" / TOUCHED), "segunda foto") << destination;
        }

        // After a restart the job still says so.
        manager->shutdown();
        // Opened on the same data root once the first manager has stopped, so the answers come
        // from what was stored.
        WorkflowManager reloaded(data_root, false);
        const Json again = reloaded.job(id);
        EXPECT_EQ(again["state"], DISTRIBUTION_ERROR);
        EXPECT_EQ(again["destination_status"][primary_folder()]["state"], "ERROR");
        EXPECT_FALSE(again["safe_to_eject"]);
    }
}

TEST_F(PrimaryDamage, APrimaryCopyTouchedDuringTheDistributionIsFailedWhereItLies) {
    const auto job = spoiled_job({folder("b"), folder("c")}, Spoil::time_during_distribution);
    ASSERT_EQ(job.state, DISTRIBUTION_ERROR);
    EXPECT_EQ(job.detail, fill(transition(Row::primary_damaged).detail, {{"files", std::string(TOUCHED)}}));
    // The same reason ends both the report's error and the event's message, each behind its own
    // prefix.
    const std::string reason = "Erro na origem: O arquivo da origem foi alterado desde a análise inicial.";
    const Json outcome = row_of(job.master_report.whole(), TOUCHED)["destinations"][primary_folder()];
    EXPECT_EQ(outcome["status"], engine::STATUS_ERROR);
    EXPECT_EQ(outcome["error"], "Distribuição: a cópia principal não pôde ser lida: " + reason);
    const auto events = errors_about(*manager, id, TOUCHED);
    // Two destinations were affected, but the primary copy is reported once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "A cópia principal de DCIM/IMG_0002.JPG não pôde ser lida na distribuição: " + reason);
    // Nothing says its bytes changed: it stays where it is.
    EXPECT_EQ(read_file(fs::path(primary_folder()) / TOUCHED), "segunda foto");
}

// The retry goes back to the card, which must be there: the card phase copies again what was
// moved aside and confirms by hash what stayed, and only then is the primary folder distributed.
TEST_F(PrimaryDamage, ARetryCopiesTheCardAgainOnlyWithTheCardPresent) {
    // Both kinds of damage go back to the card, but they end differently: the isolated photo is
    // copied anew, the touched one is confirmed in place.
    for (const Spoil spoil : {Spoil::bytes_before_distribution, Spoil::time_during_distribution}) {
        const bool bytes = spoil == Spoil::bytes_before_distribution;
        SCOPED_TRACE(bytes ? "bytes changed" : "time touched");
        manager->shutdown();
        manager = std::make_unique<WorkflowManager>(temp / (bytes ? "dados_a" : "dados_b"));
        journal.attach(*manager);
        fs::remove_all(temp / "principal");
        const auto b = folder(bytes ? "ba" : "bb");
        ASSERT_EQ(spoiled_job({b}, spoil).state, DISTRIBUTION_ERROR);
        // The state is visible before the worker has announced it; the retry's own states follow.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A late DISTRIBUTION_ERROR arriving after the retry began would land among the states
        // compared at the end. The journal is shared by both rounds, but the first ends in
        // VERIFIED, so an old entry cannot satisfy this. After 30 seconds the wait gives up
        // without failing by itself.
        const auto announced = [this] {
            const auto states = journal.states();
            return !states.empty() && states.back() == state_name(DISTRIBUTION_ERROR);
        };
        while (!announced() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

        // Moving the card's folder away stands for pulling the card out. The refused retry must
        // leave the job's state as it was, so that a second try can work.
        fs::rename(card(), temp / "fora");
        EXPECT_EQ(manager->resume_interrupted(id),
                  (Json{{"error", "Origem desconectada. Reinsira o cartão antes de retomar."}}));
        EXPECT_EQ(state_of(*manager, id), DISTRIBUTION_ERROR);
        fs::rename(temp / "fora", card());

        EXPECT_EQ(manager->resume_interrupted(id), (Json{{"ok", true}}));
        const auto job = wait_finished(*manager, id);
        ASSERT_EQ(job.state, VERIFIED) << job.detail;
        // The final state can be seen before it is announced, so the manager is shut down before
        // the journal is read.
        manager->shutdown();
        const std::vector<std::string> retried = {
            "QUEUED",       "INGESTING",   "MASTER_VERIFIED", "PENDING_DISTRIBUTION",
            "DISTRIBUTING", "FINAL_CHECK", "VERIFIED"};
        const auto states = journal.states();
        // The journal also holds the first run, so the last seven states are compared; this check
        // keeps the iterator below from going before the beginning.
        ASSERT_GE(states.size(), retried.size());
        EXPECT_EQ(std::vector<std::string>(states.end() - static_cast<std::ptrdiff_t>(retried.size()), states.end()),
                  retried);
        EXPECT_EQ(job.master_report->at("state"), engine::STATE_VERIFIED);
        // Isolation freed the damaged photo's name, hence a new copy; the touched photo still
        // holds the right bytes under its name, hence already there.
        const std::string_view status = bytes ? engine::STATUS_COPIED_VERIFIED : engine::STATUS_ALREADY_THERE;
        const std::string name(bytes ? DAMAGED : TOUCHED);
        EXPECT_EQ(row_of(job.master_report.whole(), name)["destinations"][primary_folder()]["status"], status);
        EXPECT_EQ(read_file(fs::path(primary_folder()) / DAMAGED), "primeira foto");
        EXPECT_EQ(read_file(fs::path(b) / "Evento" / name), read_file(card() / name));
    }
}

// Every destination failing on its own account leaves the primary copy as verified as it was.
TEST_F(PrimaryDamage, ADestinationsOwnFailureLeavesThePrimaryVerified) {
    struct Case {
        std::string name;
        std::size_t destinations;
        // Receives the "Evento" folder inside a destination and prepares the obstacle there before
        // the job is queued.
        std::function<void(const fs::path& backup_folder)> spoil;
    };
    // With a single destination, its own failure is also a failure everywhere, so counting failed
    // folders is not enough to blame the primary copy.
    const std::vector<Case> cases = {
        {"another file under its name at the only destination", 1,
         [](const fs::path& folder) { write_file(folder / DAMAGED, "outra foto"); }},
        {"a folder in its place at every destination", 2,
         [](const fs::path& folder) { fs::create_directories(folder / DAMAGED / "dentro"); }},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        std::vector<std::string> destinations;
        for (std::size_t d = 0; d < cases[n].destinations; ++d) {
            destinations.push_back(folder("o" + std::to_string(n) + std::to_string(d)));
            cases[n].spoil(fs::path(destinations.back()) / "Evento");
        }
        // Cleared so that the second case copies from the card again; the manager is the same for
        // both cases.
        fs::remove_all(temp / "principal");
        const auto job = wait_finished(
            *manager, queue(*manager, job_for({.destinations = destinations, .primary = folder("principal")})));
        EXPECT_EQ(job.state, DISTRIBUTION_ERROR);
        // The state is the same as for a damaged primary; the detail is what tells the two apart.
        EXPECT_EQ(job.detail, transition(Row::distribution_failed).detail);
        EXPECT_EQ(job.master_report->at("state"), engine::STATE_VERIFIED);
        // Uses the job's own id, since the fixture's id is set only by spoiled_job.
        EXPECT_EQ(manager->job(job.id)["destination_status"][primary_folder()]["state"], "VERIFIED");
        EXPECT_TRUE(errors_about(*manager, job.id, DAMAGED).empty());
        EXPECT_EQ(read_file(fs::path(primary_folder()) / DAMAGED), "primeira foto");
    }
}

// Which rows of a distribution report blame the primary copy, read from their outcomes alone.
TEST(PrimaryFailures, OnlyRowsFailedEverywhereOnThePrimaryCopy) {
    const std::string b = "/b/Evento";
    const std::string c = "/c/Evento";
    // The path is the report's source, "/p/Evento", followed by the row's relative name, so the
    // message can be tied to one file.
    const auto read_other_bytes = [](const std::string& file) {
        return "A origem mudou ou houve erro na leitura: /p/Evento/" + file;
    };
    const std::string mismatch = read_other_bytes("DCIM/A.JPG");
    // Attempts are joined with " | ". Cutting this name at that separator would leave "DCIM/A" and
    // "B.JPG", neither of which is the file.
    const std::string odd_name = "DCIM/A | B.JPG";
    // The outcome of a copy that was attempted, with all five fields; pending_check is true
    // exactly when there is no error.
    const auto settled = [](const std::string& status, const std::string& error) {
        return Json{{"status", status},
                    {"error", error},
                    {"elapsed_ms", 1},
                    {"verified_sha256", ""},
                    {"pending_check", error.empty()}};
    };
    // A source failure carries just a status and an error. A settled outcome whose text also
    // begins "Erro na origem: " is not blamed on the primary, so the text alone does not decide.
    const Json failed_source = {{"status", "ERRO"}, {"error", "Erro na origem: Input/output error"}};
    struct Case {
        std::string name;
        Json outcomes;
        bool blamed;
        bool mismatch;
        std::string file = "DCIM/A.JPG";
    };
    // A row is blamed when each prepared folder has an outcome and each attempt in it points at
    // the primary copy. Two mismatches at b and one at c qualify; a disk-full error among b's
    // attempts, a good copy at c or no outcome for c does not. The path must match to its end:
    // "A.JPG2" begins with "A.JPG" but is another file.
    const std::vector<Case> cases = {
        {"every attempt everywhere read other bytes",
         {{b, settled("ERRO", mismatch + " | " + mismatch)}, {c, settled("ERRO", mismatch)}},
         true,
         true},
        {"a name that holds the separator",
         {{b, settled("ERRO", read_other_bytes(odd_name) + " | " + read_other_bytes(odd_name))},
          {c, settled("ERRO", read_other_bytes(odd_name))}},
         true,
         true,
         odd_name},
        {"the source failed for every folder", {{b, failed_source}, {c, failed_source}}, true, false},
        {"one folder got its copy",
         {{b, settled("ERRO", mismatch)}, {c, settled("copiado / checagem pendente", "")}},
         false,
         false},
        {"an attempt failed on the destination",
         {{b, settled("ERRO", mismatch + " | Falha de gravação: disco cheio")}, {c, settled("ERRO", mismatch)}},
         false,
         false},
        {"the error names another file",
         {{b, settled("ERRO", mismatch + "2")}, {c, settled("ERRO", mismatch)}},
         false,
         false},
        {"a conflict at every folder",
         {{b, settled("ERRO", "CONFLITO: o destino já contém um arquivo diferente: /b/Evento/DCIM/A.JPG")},
          {c, settled("ERRO", "CONFLITO: o destino já contém um arquivo diferente: /c/Evento/DCIM/A.JPG")}},
         false,
         false},
        {"the source changed while it was read",
         {{b, settled("ERRO", "A origem foi alterada durante a cópia: /p/Evento/DCIM/A.JPG")},
          {c, settled("ERRO", "A origem foi alterada durante a cópia: /p/Evento/DCIM/A.JPG")}},
         false,
         false},
        {"a source-failure text in a settled copy",
         {{b, settled("ERRO", "Erro na origem: x")}, {c, settled("ERRO", "Erro na origem: x")}},
         false,
         false},
        {"a folder not reached", {{b, settled("ERRO", mismatch)}}, false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Both folders are listed as prepared in each case, which is how a missing outcome for c
        // can be noticed.
        const Json report = {{"source", "/p/Evento"},
                             {"prepared_destinations", {b, c}},
                             {"files", Json::array({Json{{"relative", test.file}, {"destinations", test.outcomes}}})}};
        const auto found = primary_failures(StoredReport(report));
        ASSERT_EQ(found.size(), test.blamed ? 1u : 0u);
        if (!test.blamed) continue;
        EXPECT_EQ(found[0].name, test.file);
        EXPECT_EQ(found[0].mismatch, test.mismatch);
        // A mismatch carries no reason; a source failure passes on its error text, once, though
        // both folders recorded it.
        EXPECT_EQ(found[0].reason, test.mismatch ? "" : "Erro na origem: Input/output error");
    }
}

}  // namespace
}  // namespace veldan::workflow::testing
