/*
 * Checks what the rest of the program is told about a backup job: the JSON view, the report
 * document with its pages of rows, and the manifest snapshots written to disk. Small builders make
 * outcomes, put them into reports and the reports into a job record, and the tests compare the
 * resulting JSON with values worked out by hand. The snapshot tests call the writer directly on a
 * temporary folder. The last group goes through the manager and its database, where a job's stored
 * report is changed under the manager's lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"
#include "workflow/db.hpp"
#include "workflow/manager.hpp"
#include "workflow/request_tree.hpp"
#include "workflow/sample_job.hpp"
#include "workflow/states.hpp"
#include "workflow/views.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::BEYOND_DOUBLE_NS;
using testing::sample_job;
using veldan::testing::read_file;
using veldan::testing::TempDir;
using veldan::testing::write_file;

const std::string HASH(64, 'a');
// In the card tests these texts alone can decide the answer: a direct job in state COPIED lets the
// card out with the pending text and keeps it in with the failed one.
const std::string VERIFIED_STATE = "CONCLUÍDO E VERIFICADO";
const std::string PENDING_STATE = "CONCLUÍDO · CHECAGEM PENDENTE";
const std::string FAILED_STATE = "CONCLUÍDO COM FALHAS";

// Gives the names in the order the object iterates them. The tests compare that order too, and
// expect /srv/P before /mnt/A, so the JSON type must keep insertion order and not sort.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

// The outcome forms a report holds.
Json copied() {
    // The full form of a verified copy: a hash, no error, nothing pending. The other builders
    // depart from it in the members that change how a file is counted.
    return Json{{"status", "copiado / SHA-256 conferido"},
                {"error", ""},
                {"elapsed_ms", 3},
                {"verified_sha256", HASH},
                {"pending_check", false}};
}
// Nothing was copied, hence 0 ms, but the hash was checked, so it counts as verified just like a
// fresh copy.
Json already_there() {
    return Json{{"status", "já existia / SHA-256 conferido"},
                {"error", ""},
                {"elapsed_ms", 0},
                {"verified_sha256", HASH},
                {"pending_check", false}};
}
// The empty hash together with the pending flag puts the file in the pending count instead of the
// failed one.
Json pending() {
    return Json{{"status", "copiado / checagem pendente"},
                {"error", ""},
                {"elapsed_ms", 3},
                {"verified_sha256", ""},
                {"pending_check", true}};
}
Json failed() {
    return Json{{"status", "ERRO"},
                {"error", "Falha de leitura"},
                {"elapsed_ms", 3},
                {"verified_sha256", ""},
                {"pending_check", false}};
}
// Has neither a hash nor a pending flag, so the view must also cope with outcomes that lack those
// members.
Json source_failure() { return Json{{"status", "ERRO"}, {"error", "Erro na origem: sumiu"}}; }
// A file that was never tried counts as failed, because the backup folder is without it.
Json not_processed() {
    return Json{{"status", "NÃO PROCESSADO"}, {"error", "Operação interrompida antes deste destino"}};
}
// Takes the outcome by value, so the caller's object stays as it was. The added target is what
// makes the view count the file as renamed.
Json renamed(Json outcome) {
    outcome["target"] = "DCIM/IMG_VELDAN_1.JPG";
    return outcome;
}

// A report whose row i holds the outcomes rows[i] (backup folder to outcome).
Json report(const std::vector<std::string>& roots, const std::vector<Json>& rows,
            const std::string& state = VERIFIED_STATE) {
    // The folders are passed apart from the rows, so a report can name a folder for which no row
    // exists yet, or hold rows that mention folders it does not name. Both situations are used
    // below.
    Json files = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Numbering starts at 0, so the third of three files is DCIM/IMG_0002.JPG, the name the
        // failure cases expect.
        files.push_back(Json{{"relative", "DCIM/IMG_000" + std::to_string(i) + ".JPG"},
                             {"size", 1000},
                             {"modified_ns", BEYOND_DOUBLE_NS},
                             {"sha256", HASH},
                             {"destinations", rows[i]}});
    }
    // The given folders fill both the requested and the prepared list, as if every destination had
    // been made ready. The total follows from the rows at 1000 bytes each.
    return Json{{"app", "VELDAN Zud Iriza"},
                {"format_version", 1},
                {"job_id", "fedcba987654"},
                {"started_at", "2024-05-01T12:00:00+00:00"},
                {"finished_at", "2024-05-01T12:05:00+00:00"},
                {"state", state},
                {"source", "/media/card"},
                {"folder_name", "Evento"},
                {"destinations", roots},
                {"prepared_destinations", roots},
                {"files", files},
                {"warnings", Json::array()},
                {"total_bytes", 1000 * rows.size()}};
}

JobRecord job_with(const std::string& mode, JobState state, Json master, Json distribution = Json::object(),
                   std::uint64_t total_files = 3) {
    // Folder name, destinations and client stay those of the sample, although the reports name
    // other folders. The file total defaults to three, and a test with another number of rows
    // passes its own where the count matters.
    JobRecord job = sample_job();
    job.request.mode = mode;
    job.state = state;
    job.request.total_files = total_files;
    job.master_report = std::move(master);
    job.distribution_report = std::move(distribution);
    return job;
}

// ---- the view ----

TEST(JobViewTest, MembersComeInTheirOrderFromTheRecord) {
    // The expected list pins both the names and the order of the view's members, so adding, moving
    // or dropping one in the view has to be matched here.
    JobRecord job = sample_job();
    job.state = DISTRIBUTING;
    job.request.rename_conflicts = true;
    // Two destinations beside the primary folder make the order of the copies visible: primary
    // first, then the destinations as requested.
    job.request.destinations = {"/mnt/usb", "/mnt/nas"};
    const Json view = _present(job);
    EXPECT_EQ(keys(view),
              (std::vector<std::string>{"id",          "created",      "updated",       "state",
                                        "stage",       "detail",       "source",        "folder",
                                        "mode",        "primary",      "destinations",  "selected",
                                        "total_files", "total_bytes",  "final_check",   "mhl",           "rename_conflicts",
                                        "client",      "operator",     "renamed_files", "destination_status",
                                        "progress",    "safe_to_eject", "safe_to_format", "copies", "verdict",
                                        "cause",       "work_after_phase", "started", "finished",
                                        "duration_s",  "average_bps"}));
    EXPECT_EQ(view["id"], job.id);
    EXPECT_EQ(view["detail"], job.detail);
    EXPECT_EQ(view["source"], "/media/CARTÃO");
    EXPECT_EQ(view["folder"], job.folder);
    EXPECT_EQ(view["primary"], "/srv/backup");
    EXPECT_EQ(view["destinations"], Json::array({"/mnt/usb", "/mnt/nas"}));
    // The primary folder first, then the destinations, each with its backup folder.
    EXPECT_EQ(view["copies"], (Json::array({Json{{"root", "/srv/backup"}, {"folder", "/srv/backup/Casamento Ana e Rui"}, {"primary", true}},
                                            Json{{"root", "/mnt/usb"}, {"folder", "/mnt/usb/Casamento Ana e Rui"}, {"primary", false}},
                                            Json{{"root", "/mnt/nas"}, {"folder", "/mnt/nas/Casamento Ana e Rui"}, {"primary", false}}})));
    EXPECT_EQ(view["selected"], Json::array({"DCIM"}));
    // Five billion is more than 32 bits can hold (4,294,967,295), so the value is read as a 64-bit
    // integer.
    EXPECT_EQ(view["total_bytes"].get<std::uint64_t>(), 5000000000u);
    EXPECT_EQ(view["final_check"], true);
    EXPECT_EQ(view["rename_conflicts"], true);
    EXPECT_EQ(view["client"], "Ana & Rui");
    EXPECT_EQ(view["operator"], "Zé");
    // The file under way is shown with the rest of the progress, never stored with it.
    Json progress = job.progress;
    // The two members are added to a copy of the stored progress, so the comparison also shows
    // that nothing else was put in or lost.
    progress["file_index"] = 0;
    progress["file_total"] = 0;
    EXPECT_EQ(view["progress"], progress);
    // The sample's primary report is verified and the job is distributing.
    EXPECT_EQ(view["safe_to_eject"], true);
}

// One report is an empty object and the other is set to null, and both must read as no report. The
// status is then an empty object, not null, so a reader can loop over it without a check.
TEST(JobViewTest, AJobWithoutReportsHasNoDestinationStatus) {
    JobRecord job = job_with("master", QUEUED, Json::object());
    job.distribution_report = core::Json(nullptr);
    const Json view = _present(job);
    EXPECT_EQ(view["destination_status"], Json::object());
    EXPECT_EQ(view["renamed_files"], 0);
    EXPECT_EQ(view["safe_to_eject"], false);
}

// One row of the table below: the outcomes of a single backup folder and the counts and state they
// must lead to.
struct StatusCase {
    // Also becomes the name of the generated test, so it has to be unique and made of letters,
    // digits and underscores, as GoogleTest demands.
    std::string name;
    std::vector<Json> outcomes;  // one per file; null: the row has no outcome for the folder
    std::uint64_t verified, failed, pending;
    std::string state;
    std::string failed_file = {};  // the first file whose copy failed with an error
};

// The fixture holds nothing of its own; it only ties the test body to its table of cases.
class DestinationStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DestinationStatus, CountsAndStateOfOneBackupFolder) {
    const StatusCase& c = GetParam();
    // A null outcome turns into a row with no entry for the folder, which is not the same as a
    // failed copy: it raises none of the three counts.
    std::vector<Json> rows;
    for (const auto& outcome : c.outcomes)
        rows.push_back(outcome.is_null() ? Json::object() : Json{{"/srv/P", outcome}});
    // The job state is VERIFIED in every case, so a folder state such as ERROR or PENDING can only
    // come from the rows.
    const Json view = _present(job_with("master", VERIFIED, report({"/srv/P"}, rows)));
    Json expected{{"verified_files", c.verified}, {"failed_files", c.failed}, {"pending_files", c.pending}, {"state", c.state}};
    // The member is expected only where a copy failed. Because whole objects are compared, a
    // failed_file on a sound folder would fail the test.
    if (!c.failed_file.empty()) expected["failed_file"] = c.failed_file;
    EXPECT_EQ(view["destination_status"], (Json{{"/srv/P", expected}}));
}

// The job expects three files. A single failure makes the folder ERROR even beside pending copies
// (0, 1, 2). Without failures, a pending copy makes it COPIED (1, 0, 2), and three verified ones
// make it VERIFIED. Counts that fall short of three, such as 2, 0, 0, leave it PENDING. An error
// text outweighs both a hash and a pending flag, so that file is counted as failed and not as
// pending.
INSTANTIATE_TEST_SUITE_P(
    Views, DestinationStatus,
    ::testing::Values(
        StatusCase{"EveryCopyVerified", {copied(), copied(), already_there()}, 3, 0, 0, "VERIFIED"},
        StatusCase{
            "EveryFileWasAlreadyThere", {already_there(), already_there(), already_there()}, 3, 0, 0, "VERIFIED"},
        StatusCase{"SomeVerifiedTheRestPending", {copied(), pending(), pending()}, 1, 0, 2, "COPIED"},
        StatusCase{"AllPending", {pending(), pending(), pending()}, 0, 0, 3, "COPIED"},
        StatusCase{"OneFailedCopy", {copied(), copied(), failed()}, 2, 1, 0, "ERROR", "DCIM/IMG_0002.JPG"},
        StatusCase{"OneSourceFailureAmongPending", {pending(), source_failure(), pending()}, 0, 1, 2, "ERROR",
                   "DCIM/IMG_0001.JPG"},
        StatusCase{"NotProcessed", {copied(), copied(), not_processed()}, 2, 1, 0, "ERROR", "DCIM/IMG_0002.JPG"},
        StatusCase{"AnErrorTextSpoilsAVerifiedHash",
                   {copied(), copied(),
                    Json{{"status", "copiado / SHA-256 conferido"},
                         {"error", "Checagem final: x"},
                         {"verified_sha256", HASH},
                         {"pending_check", true}}},
                   2,
                   1,
                   0,
                   "ERROR",
                   "DCIM/IMG_0002.JPG"},
        StatusCase{"ARowWithoutOutcome", {copied(), copied(), nullptr}, 2, 0, 0, "PENDING"},
        StatusCase{"NoRowsYet", {}, 0, 0, 0, "PENDING"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

TEST(JobViewTest, BothSectionsAddUpAndALaterReportOfAFolderReplacesItsEntry) {
    // The second file was renamed in the primary folder, and in the next report the first file is
    // renamed in both destinations: 1 + 2 gives the 3 renamed files expected below.
    const Json primary = report(
        {"/srv/P"}, {Json{{"/srv/P", copied()}}, Json{{"/srv/P", renamed(copied())}}, Json{{"/srv/P", copied()}}});
    const Json distribution =
        report({"/mnt/A", "/mnt/B"},
               {Json{{"/mnt/A", renamed(pending())}, {"/mnt/B", renamed(pending())}},
                Json{{"/mnt/A", pending()}, {"/mnt/B", failed()}}, Json{{"/mnt/A", pending()}, {"/mnt/B", pending()}}},
               PENDING_STATE);
    const Json view = _present(job_with("master", COPIED, primary, distribution));
    // Folders come in the order of the reports, primary before distribution, and within a report
    // in the order it names them.
    EXPECT_EQ(keys(view["destination_status"]), (std::vector<std::string>{"/srv/P", "/mnt/A", "/mnt/B"}));
    EXPECT_EQ(view["destination_status"]["/srv/P"]["state"], "VERIFIED");
    EXPECT_EQ(view["destination_status"]["/mnt/A"]["state"], "COPIED");
    // One failed copy among two pending ones is enough for ERROR, while the other folder of the
    // same report stays COPIED.
    EXPECT_EQ(view["destination_status"]["/mnt/B"]["state"], "ERROR");
    // One per folder and file written under another name.
    EXPECT_EQ(view["renamed_files"], 3);

    // A direct set: its reports are read in order, and the re-run of /mnt/A wins.
    const Json first = report(
        {"/mnt/A"}, {Json{{"/mnt/A", failed()}}, Json{{"/mnt/A", failed()}}, Json{{"/mnt/A", failed()}}}, FAILED_STATE);
    const Json second =
        report({"/mnt/A"}, {Json{{"/mnt/A", copied()}}, Json{{"/mnt/A", copied()}}, Json{{"/mnt/A", copied()}}});
    // The set has no rows of its own, only a null in place of the files, so the rows must be taken
    // from the reports within. The counts expected are 3 verified and 0 failed: the later run
    // replaces the earlier one and is not added to it.
    const Json set{{"state", VERIFIED_STATE}, {"files", nullptr}, {"reports", {first, second}}};
    const Json direct = _present(job_with("direct", VERIFIED, set));
    EXPECT_EQ(
        direct["destination_status"],
        (Json{{"/mnt/A", {{"verified_files", 3}, {"failed_files", 0}, {"pending_files", 0}, {"state", "VERIFIED"}}}}));
}

// The engine report's record of the history it sealed in `root`.
Json sealed(Json report, const std::string& root, int generation, const std::string& format = "xxh128") {
    // Works on its own copy of the report. The generations are keyed by folder and only the given
    // one gets an entry, so any other folder of the report counts as not sealed. Of the details,
    // the expected sentence shows just the generation and the format in capitals.
    report["history"] = {{"format", format}, {"generations", {{root, {{"generation", generation},
                                                                      {"file", "0001_E_2024-05-01_120000Z.mhl"},
                                                                      {"process", "transfer"},
                                                                      {"root_content", "a5bc"},
                                                                      {"root_structure", "3027"}}}}}};
    return report;
}

TEST(JobViewTest, EachFolderTellsTheHistorySealedThereByTheReportThatCountsIt) {
    // The rows mention all three folders in both reports, but the reports name different ones as
    // theirs. If the rows decided, the distribution report would replace the entry of /srv/P and
    // its seal would be lost.
    const std::vector<Json> three = {Json{{"/srv/P", copied()}, {"/mnt/A", copied()}, {"/mnt/B", copied()}},
                                     Json{{"/srv/P", copied()}, {"/mnt/A", copied()}, {"/mnt/B", copied()}},
                                     Json{{"/srv/P", copied()}, {"/mnt/A", copied()}, {"/mnt/B", copied()}}};
    const Json primary = sealed(report({"/srv/P"}, three), "/srv/P", 1);
    const Json distribution = sealed(report({"/mnt/A", "/mnt/B"}, three), "/mnt/A", 2, "md5");
    const Json status = _present(job_with("master", VERIFIED, primary, distribution))["destination_status"];
    EXPECT_EQ(status["/srv/P"]["history"], "Histórico ASC MHL selado: geração 1, XXH128");
    EXPECT_EQ(status["/mnt/A"]["history"], "Histórico ASC MHL selado: geração 2, MD5");
    // The distribution report sealed /mnt/A but not /mnt/B, and the member is then absent
    // altogether, not an empty text.
    EXPECT_FALSE(status["/mnt/B"].contains("history")) << status["/mnt/B"];

    // A direct set's re-run of a folder that sealed nothing leaves no seal of the first run.
    const Json first = sealed(report({"/mnt/A"}, three), "/mnt/A", 1);
    const Json second = report({"/mnt/A"}, three);
    const Json set{{"state", VERIFIED_STATE}, {"files", nullptr}, {"reports", {first, second}}};
    EXPECT_FALSE(_present(job_with("direct", VERIFIED, set))["destination_status"]["/mnt/A"].contains(
        "history"));
    const Json reversed{{"state", VERIFIED_STATE}, {"files", nullptr}, {"reports", {second, first}}};
    EXPECT_EQ(_present(job_with("direct", VERIFIED, reversed))["destination_status"]["/mnt/A"]["history"],
              "Histórico ASC MHL selado: geração 1, XXH128");
}

// One row of the table below: a job's mode, state and stage, the state text of its card report,
// and the two answers expected.
struct EjectCase {
    std::string mode;
    JobState state;
    // Empty means the job has no report at all, not a report with an empty state.
    std::string card_state;
    bool remove;
    bool format;
    // Only the paused rows set this, because the state PAUSED does not tell which phase was
    // stopped.
    std::string_view stage = STAGE_DONE;
};

// Two answers that never contradict each other: the card may come out once nothing will read it
// again, and may be reused once every copy is verified. Asking for or running the final check
// of a direct copy changes neither.
TEST(JobViewTest, WhenTheCardMayBeTakenOutAndWhenReused) {
    // Formatting is allowed in just the two VERIFIED rows, and there the card may come out as
    // well. A queued or interrupted master job keeps the card in even with a verified report. A
    // direct job paused in its final check lets the card out, but one paused while copying does
    // not.
    const std::vector<EjectCase> cases = {
        {"master", DISTRIBUTING, VERIFIED_STATE, true, false},
        {"master", FINAL_CHECK, VERIFIED_STATE, true, false},
        {"master", PAUSED, VERIFIED_STATE, true, false, STAGE_DISTRIBUTION},
        {"master", DISTRIBUTION_ERROR, VERIFIED_STATE, true, false},
        {"master", CHECK_ERROR, VERIFIED_STATE, true, false},
        {"master", MASTER_VERIFIED, VERIFIED_STATE, true, false},
        {"master", COPIED, VERIFIED_STATE, true, false},
        {"master", VERIFIED, VERIFIED_STATE, true, true},
        {"master", QUEUED, VERIFIED_STATE, false, false},
        {"master", INGESTING, VERIFIED_STATE, false, false},
        {"master", INTERRUPTED, VERIFIED_STATE, false, false},
        {"master", ERROR, FAILED_STATE, false, false},
        {"master", CANCELLED, "", false, false},
        {"direct", VERIFIED, "", true, true},
        {"direct", COPIED, VERIFIED_STATE, true, false},
        {"direct", COPIED, PENDING_STATE, true, false},
        {"direct", PENDING_CHECK, PENDING_STATE, true, false},
        {"direct", FINAL_CHECK, PENDING_STATE, true, false},
        {"direct", PAUSED, PENDING_STATE, true, false, STAGE_CHECK},
        {"direct", COPIED, FAILED_STATE, false, false},
        {"direct", PAUSED, "", false, false, STAGE_DIRECT},
        {"direct", DIRECT_COPY, "", false, false},
        {"direct", QUEUED, PENDING_STATE, false, false},
        {"direct", CHECK_ERROR, FAILED_STATE, false, false},
        {"direct", ERROR, FAILED_STATE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + std::string(state_name(c.state)) + " " + c.card_state);
        Json master = Json::object();
        // The report has a state and no rows, so these answers must be found without counting
        // files.
        if (!c.card_state.empty()) master = Json{{"state", c.card_state}, {"reports", Json::array()}};
        JobRecord job = job_with(c.mode, c.state, master);
        // Without this the job would keep the sample's stage, and the paused rows would not test
        // what they say.
        job.stage = std::string(c.stage);
        const Json view = _present(job);
        EXPECT_EQ(view["safe_to_eject"], c.remove);
        EXPECT_EQ(view["safe_to_format"], c.format);
    }
}

TEST(ReportDocumentTest, TheViewWithBothReports) {
    const Json primary = report({"/srv/P"}, {Json{{"/srv/P", copied()}}});
    // The missing distribution report is passed as null and must come back as an empty object, so
    // both sections of the document are always objects.
    JobRecord job = job_with("master", PENDING_DISTRIBUTION, primary, nullptr, 1);
    const Json document = report_document(job);
    EXPECT_EQ(keys(document), (std::vector<std::string>{"job", "primary", "secondary"}));
    EXPECT_EQ(document["job"], _present(job));
    EXPECT_EQ(document["primary"], primary);
    // Read as a 64-bit integer and compared exactly, because a detour through a floating-point
    // number could change the last digits.
    EXPECT_EQ(document["primary"]["files"][0]["modified_ns"].get<std::int64_t>(), BEYOND_DOUBLE_NS);
    EXPECT_EQ(document["secondary"], Json::object());
}

// Pages of rows, read one after the other, give back every row of every report, in order, and
// everything else of the document as the whole document has it.
TEST(ReportDocumentTest, PagesOfRowsAddUpToTheWholeDocument) {
    // Seven rows, so that the page sizes below cover the uneven, the exact and the oversized case.
    std::vector<Json> rows;
    for (int i = 0; i < 7; ++i) rows.push_back(Json{{"/srv/P", copied()}});
    Json primary = report({"/srv/P"}, rows);
    // A second list of rows in the same report, as long as the files. It must be cut at the same
    // places, or the joined document would not match.
    primary["inventory"] = Json::array();
    for (const auto& row : primary["files"]) primary["inventory"].push_back(Json{{"relative", row["relative"]}});
    // The second report has no rows at all, which must neither disturb the pages of the first nor
    // drop out of the document.
    const Json direct = Json{{"state", VERIFIED_STATE},
                             {"reports", Json::array({report({"/mnt/A"}, {rows[0], rows[1]}), report({"/mnt/B"}, {})})}};
    // The same report also serves as the distribution report in both rounds, so the second section
    // always has rows to page through.
    for (const auto& [mode, master] : {std::pair{"master", primary}, std::pair{"direct", direct}}) {
        SCOPED_TRACE(mode);
        const JobRecord job = job_with(mode, VERIFIED, master, primary, 7);
        const Json whole = report_document(job);
        EXPECT_EQ(report_document(job, RowPage{0, std::nullopt}), whole) << "no limit: the whole document";
        // With 7 rows, 1 and 3 need several pages, 7 fits exactly, and with 50 the first page must
        // already be complete, as the loop over further pages does not run.
        for (const std::size_t limit : {1U, 3U, 7U, 50U}) {
            SCOPED_TRACE(limit);
            // The first page becomes the base to which the rows of the later pages are added.
            Json joined = report_document(job, RowPage{0, limit});
            EXPECT_EQ(joined["job"], whole["job"]);
            // Collects pointers to the row lists of a document, so that rows can be added in
            // place. The lists come in the same order for every page, which lets two documents be
            // matched by position. The pointers hold only as long as the document lives and its
            // sections are not rebuilt.
            const auto rows_of = [](Json& document) {
                std::vector<Json*> lists;
                for (const char* section : {"primary", "secondary"}) {
                    Json& part = document[section];
                    std::vector<Json*> reports;
                    // A plain report has its files directly, while a direct set keeps them in the
                    // reports within, so both forms are looked for.
                    if (part.contains("files")) reports.push_back(&part);
                    if (part.contains("reports")) {
                        for (auto& one : part["reports"]) reports.push_back(&one);
                    }
                    for (Json* one : reports) {
                        lists.push_back(&(*one)["files"]);
                        if (one->contains("inventory")) lists.push_back(&(*one)["inventory"]);
                    }
                }
                return lists;
            };
            // Runs past the seven rows on purpose. With a limit of 3 the offsets are 3, 6 and 9:
            // the second of these pages has one row and the last has none.
            for (std::size_t offset = limit; offset < 10; offset += limit) {
                Json page = report_document(job, RowPage{offset, limit});
                const auto into = rows_of(joined);
                const auto from = rows_of(page);
                // Stops the test here on a difference, since the loop below would otherwise index
                // beyond the shorter list. It also demands that a page past the end still has its
                // lists, though empty.
                ASSERT_EQ(into.size(), from.size());
                for (std::size_t list = 0; list < into.size(); ++list) {
                    // The limit holds for each list by itself, not for the page as a whole.
                    EXPECT_LE(from[list]->size(), limit);
                    for (auto& row : *from[list]) into[list]->push_back(row);
                }
            }
            EXPECT_EQ(joined, whole);
        }
        // An offset far beyond the rows is no error: the lists are empty and the rest of the
        // report, such as its state, is still there.
        const Json beyond = report_document(job, RowPage{100, 5});
        EXPECT_TRUE(beyond["secondary"]["files"].empty());
        EXPECT_EQ(beyond["secondary"]["state"], primary["state"]);
    }
}

// ---- manifest snapshots ----

class SnapshotTest : public ::testing::Test {
protected:
    // Must stay declared before the folder, because members are initialized in order of
    // declaration and the folder's path is built from it.
    TempDir root;
    const fs::path folder = root / "manifests";
    const std::string id = "0123456789ab";

    // Repeats how a snapshot's name gets its hash part: the first 20 hex digits of the SHA-256
    // over the canonical form. If the naming changes, this has to change with it.
    static std::string digits(const Json& value) { return core::sha256_hex(core::json_canonical(value)).substr(0, 20); }

    // A directory is listed in no particular order, so the names are sorted. The folder must
    // exist, as the iterator throws otherwise.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Empty and null reports both yield no paths. The folder is created all the same, so its presence
// does not mean that a snapshot was written.
TEST_F(SnapshotTest, NothingToFreezeBeforeTheFirstReport) {
    EXPECT_TRUE(write_manifest_snapshots(root.path(), id, Json::object(), Json::object()).empty());
    EXPECT_TRUE(write_manifest_snapshots(root.path(), id, nullptr, nullptr).empty());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(names().empty());
}

TEST_F(SnapshotTest, TheNameCarriesTheHashOfTheCanonicalForm) {
    // The members are deliberately out of alphabetical order, so that the canonical form differs
    // from the stored one.
    const Json report = Json{{"format_version", 1},
                             {"state", VERIFIED_STATE},
                             {"app", "VELDAN Zud Iriza"},
                             {"files", Json::array({Json{{"size", 1}, {"relative", "ação.jpg"}}})}};
    // Written out by hand instead of calling the function: names sorted at each level, a space
    // after commas and colons, accents left unescaped. Any change to this form would give
    // unchanged reports new file names.
    const std::string canonical =
        "{\"app\": \"VELDAN Zud Iriza\", \"files\": [{\"relative\": \"ação.jpg\", \"size\": 1}], "
        "\"format_version\": 1, \"state\": \"CONCLUÍDO E VERIFICADO\"}";
    const auto paths = write_manifest_snapshots(root.path(), id, report, Json::object());
    ASSERT_EQ(paths.size(), 1u);
    // The name is made of the job id, a two-digit number and the hash part. The hash is taken over
    // the sorted form but the content keeps the stored order, so the file's own bytes do not hash
    // to its name.
    EXPECT_EQ(paths[0], (folder / (id + "_01_" + core::sha256_hex(canonical).substr(0, 20) + ".json")).string());
    // Written exactly as stored, indented by 2, integers exact.
    EXPECT_EQ(read_file(paths[0]), core::json_pretty(report));
}

TEST_F(SnapshotTest, PrimaryAndDistributionReportsAreNumberedInOrderAndNeverRewritten) {
    const Json primary = report({"/srv/P"}, {Json{{"/srv/P", copied()}}});
    Json distribution = report({"/mnt/A"}, {Json{{"/mnt/A", pending()}}}, PENDING_STATE);
    // The primary report gets number 01 and the distribution report 02, in the order of the
    // returned paths.
    const auto paths = write_manifest_snapshots(root.path(), id, primary, distribution);
    EXPECT_EQ(paths, (std::vector<std::string>{(folder / (id + "_01_" + digits(primary) + ".json")).string(),
                                               (folder / (id + "_02_" + digits(distribution) + ".json")).string()}));
    EXPECT_EQ(core::json_parse(read_file(paths[1]))["files"][0]["modified_ns"].get<std::int64_t>(), BEYOND_DOUBLE_NS);

    // An unchanged job maps to the same files, which are left as they are.
    write_file(paths[0], "left alone");
    EXPECT_EQ(write_manifest_snapshots(root.path(), id, primary, distribution), paths);
    EXPECT_EQ(read_file(paths[0]), "left alone");
    EXPECT_EQ(names().size(), 2u);

    // A report changed by its final check gets a new file beside the old one.
    distribution["files"][0]["destinations"]["/mnt/A"] = copied();
    const auto after_check = write_manifest_snapshots(root.path(), id, primary, distribution);
    EXPECT_EQ(after_check[0], paths[0]);
    EXPECT_NE(after_check[1], paths[1]);
    EXPECT_EQ(names().size(), 3u);
    EXPECT_TRUE(fs::exists(paths[1]));
}

TEST_F(SnapshotTest, EveryReportOfADirectSetIsFrozenButNotTheSetItself) {
    Json reports = Json::array();
    for (const char* root_path : {"/mnt/A", "/mnt/B", "/mnt/C"}) {
        reports.push_back(report({root_path}, {Json{{root_path, copied()}}}));
    }
    // A copy of a sound report in which only the format version differs, so nothing but that
    // number can be the reason it is passed over.
    Json unknown = reports[0];
    unknown["format_version"] = 2;
    reports.push_back(unknown);
    // The set has no format version of its own. Five objects are thus in play, the set and its
    // four reports, but only the three of version 1 get a file.
    const Json set{{"state", VERIFIED_STATE}, {"reports", reports}};
    const auto paths = write_manifest_snapshots(root.path(), id, set, Json::object());
    ASSERT_EQ(paths.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The numbers follow the order of the reports in the set, 01 to 03.
        EXPECT_EQ(paths[i],
                  (folder / (id + "_0" + std::to_string(i + 1) + "_" + digits(reports[i]) + ".json")).string());
    }
    EXPECT_EQ(names().size(), 3u);
}

TEST_F(SnapshotTest, AFolderThatCannotBeMadeFailsWithTheSystemsError) {
    // A plain file takes the place of the folder, so creating the directory must fail. The
    // filesystem library's own exception derives from std::system_error and satisfies the
    // expectation too.
    write_file(folder, "not a folder");
    const Json primary = report({"/srv/P"}, {Json{{"/srv/P", copied()}}});
    EXPECT_THROW(write_manifest_snapshots(root.path(), id, primary, Json::object()), std::system_error);
}

// ---- through the manager ----

class ManagerViewsTest : public ::testing::Test, public testing::RequestTree {
protected:
    TempDir data;

    // Reduces the views to their ids in list order, so order and number are checked in one
    // comparison.
    static std::vector<std::string> ids(const std::vector<Json>& views) {
        std::vector<std::string> out;
        for (const auto& view : views) out.push_back(view["id"]);
        return out;
    }
};

TEST_F(ManagerViewsTest, LoadedJobsNewestFirstWithJobsQueuedSinceAboveThem) {
    {
        // The inner block closes this database before the manager opens the same folder.
        const WorkflowDB db(data.path());
        JobRecord newer = sample_job("00000000000b", "2024-06-01T12:00:00+00:00");
        JobRecord older = sample_job("00000000000a", "2024-05-01T12:00:00+00:00");
        newer.state = older.state = VERIFIED;
        // The older job is saved last, so a list ordered by the latest save would put it first and
        // fail the test.
        db.save(newer);
        db.save(older);
    }
    WorkflowManager manager(data.path(), false);
    EXPECT_EQ(ids(manager.list_jobs()), (std::vector<std::string>{"00000000000b", "00000000000a"}));

    Json spec = request();
    const std::string first = manager.enqueue(spec)["job_id"];
    // The second request differs from the first in nothing but the folder name.
    spec["folder"] = "Outro";
    const std::string second = manager.enqueue(spec)["job_id"];
    const std::vector<Json> views = manager.list_jobs();
    // Both new jobs stand above the loaded ones, the later of the two on top.
    EXPECT_EQ(ids(views), (std::vector<std::string>{second, first, "00000000000b", "00000000000a"}));
    // The entry in the list and the view asked for by id must be the same.
    EXPECT_EQ(views[0], manager.job(second));
    EXPECT_EQ(views[0]["folder"], "Outro");
}

// An audit that found a copy changed keeps the card from reuse, also after a restart, until a
// later audit finds every copy sound.
TEST_F(ManagerViewsTest, TheLatestAuditOfAJobOutlivesARestart) {
    {
        const WorkflowDB db(data.path());
        JobRecord job = sample_job("00000000000a");
        job.state = VERIFIED;
        db.save(job);
    }
    {
        WorkflowManager manager(data.path(), false);
        // Four copies audited and one found different: the job stays VERIFIED, but formatting is
        // refused and the event is logged as an error with both numbers.
        manager.record_audit("00000000000a", {4, 1});
        EXPECT_EQ(manager.job("00000000000a")["safe_to_format"], false);
        const auto events = manager.test_db().events("00000000000a", 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, "ERRO");
        EXPECT_EQ(events[0].message, "Auditoria: 4 cópias conferidas, 1 com divergência.");
    }
    // A new manager on the same folder, after the first is gone, can know the audit only from what
    // was stored.
    WorkflowManager restarted(data.path(), false);
    EXPECT_EQ(restarted.job("00000000000a")["verdict"]["copies_tone"], "bad");
    // A later audit replaces the earlier one instead of adding to it, so zero differences clear
    // the bad tone.
    restarted.record_audit("00000000000a", {4, 0});
    EXPECT_NE(restarted.job("00000000000a")["verdict"]["copies_tone"], "bad");
    // Asked for one event, the log gives the newest, which is the audit just recorded. Without a
    // difference its level is INFO.
    EXPECT_EQ(restarted.events("00000000000a", 1)[0].level, "INFO");
}

TEST_F(ManagerViewsTest, AnUnknownIdFailsWithTheIdInQuotes) {
    WorkflowManager manager(data.path(), false);
    // Returns the text of the UnknownJob error, or a fixed answer if the call went through, so a
    // missing exception shows up as a plain text mismatch. Other exceptions are not caught and
    // fail the test.
    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const UnknownJob& error) {
            return error.what();
        }
        return "(answered)";
    };
    EXPECT_EQ(message([&] { manager.job("nope"); }), "'nope'");
    EXPECT_EQ(message([&] { manager.report("nope"); }), "'nope'");
    EXPECT_EQ(message([&] { manager.manifests("nope"); }), "'nope'");
    // The unknown id must be refused before the snapshot folder is created, so that the call
    // leaves nothing behind.
    EXPECT_FALSE(fs::exists(data / "manifests"));
}

TEST_F(ManagerViewsTest, TheDocumentAndTheSnapshotsAreCopiesOfTheJobsReports) {
    WorkflowManager manager(data.path(), false);
    const std::string id = manager.enqueue(request())["job_id"];
    const Json primary = report({"/srv/P"}, {Json{{"/srv/P", copied()}}});
    {
        // The job is changed under the manager's lock, and the block releases it before the
        // manager's own methods are called.
        std::lock_guard guard(manager.test_lock());
        manager.test_job(id).master_report = primary;
    }
    const Json document = manager.report(id);
    EXPECT_EQ(document["job"], manager.job(id));
    EXPECT_EQ(document["primary"], primary);
    // No distribution report was set, and the section is an empty object as in the direct call
    // above.
    EXPECT_EQ(document["secondary"], Json::object());

    const auto paths = manager.manifests(id);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(fs::path(paths[0]).parent_path(), data / "manifests");
    EXPECT_EQ(read_file(paths[0]), core::json_pretty(primary));

    // A later change of the report freezes a new snapshot and leaves the earlier one.
    {
        std::lock_guard guard(manager.test_lock());
        // The report is taken out as a whole, changed in the copy and stored again, instead of
        // being edited in place.
        Json changed = manager.test_job(id).master_report.whole();
        changed["state"] = FAILED_STATE;
        manager.test_job(id).master_report = std::move(changed);
    }
    // The earlier snapshot must still hold the report as it was then, even though the job's own
    // report has moved on.
    EXPECT_EQ(read_file(paths[0]), core::json_pretty(primary));
    // The list names the snapshots of the current reports only: one path, and a new one because
    // the state is part of the hashed form. The older file stays on disk without being listed.
    EXPECT_EQ(manager.manifests(id).size(), 1u);
    EXPECT_NE(manager.manifests(id), paths);
}

}  // namespace
}  // namespace veldan::workflow
