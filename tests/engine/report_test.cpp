/*
 * Checks how a run's report turns into its stored forms: the manifest for one folder, streamed
 * JSON, CSV and the files on disk. Most tests start from the same sample report and change one
 * part of it. The streamed writers are held to the text of the whole-document functions, so both
 * must change together. The later tests use the engine fixture's temporary folders and call
 * `_persist` directly, to see where files land and how a failed write becomes a warning.
 */
#include "engine/report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "engine/engine.hpp"
#include "engine/json_stream.hpp"
#include "engine/space.hpp"
#include "engine_fixture.hpp"

namespace veldan::engine {
namespace {

using core::Json;
using testing::read_file;
using testing::write_file;

// A cancelled run with deliberate gaps: three files expected but two rows, and the second row has
// no entry for /b/Evento. The summary is empty, so the counts in a manifest must come from the
// rows. The names hold a semicolon, quotes and accents for the CSV and JSON tests.
Json two_folder_report() {
    Json report = Json::parse(R"({
      "app": "VELDAN Zud Iriza", "format_version": 1, "job_id": "0123456789ab",
      "started_at": "2024-05-01T12:00:00+00:00", "finished_at": "2024-05-01T12:01:00+00:00",
      "state": "CANCELADO / INCOMPLETO", "source": "/card", "folder_name": "Evento",
      "destinations": ["/a/Evento", "/b/Evento"], "prepared_destinations": ["/a/Evento", "/b/Evento"],
      "files": [
        {"relative": "x;1.jpg", "size": 5, "modified_ns": 1700000000123456789, "sha256": "aa",
         "destinations": {
           "/a/Evento": {"status": "copiado / SHA-256 conferido", "error": "", "elapsed_ms": 3,
                         "verified_sha256": "aa", "pending_check": false},
           "/b/Evento": {"status": "copiado / checagem pendente", "error": "", "elapsed_ms": 4,
                         "verified_sha256": "", "pending_check": true}}},
        {"relative": "ação \"2\".jpg", "size": 6, "modified_ns": 1, "sha256": "bb",
         "destinations": {
           "/a/Evento": {"status": "ERRO", "error": "Erro na origem: falhou"}}}
      ],
      "warnings": [], "total_bytes": 11, "summary": {}, "inventory": [], "journal_path": "",
      "total_files": 3})");
    return report;
}

TEST(DestinationManifest, KeepsMemberOrderAndReducesRowsToOneFolder) {
    const Json manifest = destination_manifest(two_folder_report(), "/b/Evento");
    // Collected in iteration order, so the comparison covers the order of the members as well as
    // their presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : manifest.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "format_version", "job_id", "started_at", "finished_at", "state",
                                              "source", "folder_name", "destinations", "prepared_destinations",
                                              "files", "warnings", "total_bytes", "summary", "inventory",
                                              "journal_path", "total_files"}));
    // The list of destinations stays complete; only the `destinations` inside each row shrink to
    // the one folder.
    EXPECT_EQ(manifest["destinations"], two_folder_report()["destinations"]);
    const Json& first = manifest["files"][0];
    EXPECT_EQ(first["destinations"].size(), 1u);
    EXPECT_EQ(first["destinations"]["/b/Evento"]["status"], "copiado / checagem pendente");
    EXPECT_EQ(first["modified_ns"].get<std::int64_t>(), 1700000000123456789);
    // The second file never reached /b: it shows as not processed there.
    EXPECT_EQ(manifest["files"][1]["destinations"]["/b/Evento"],
              (Json{{"status", "NÃO PROCESSADO"}, {"error", "Operação interrompida antes deste destino"}}));
    // For /b/Evento the first row is pending and the second has no entry, so it counts as
    // unprocessed. The expected count is the report's `total_files`, 3, and not the number of
    // rows, 2.
    EXPECT_EQ(manifest["summary"], (Json{{"verified_copies", 0},
                                         {"pending_check", 1},
                                         {"failed_copies", 0},
                                         {"unprocessed_copies", 1},
                                         {"expected_copies", 3}}));
}

TEST(DestinationManifest, CountsFailuresAndTakesZeroExpectedWithoutTotalFiles) {
    Json report = two_folder_report();
    // Without this member the expected count is 0 and is not derived from the rows.
    report.erase("total_files");
    const Json manifest = destination_manifest(report, "/a/Evento");
    // In /a/Evento the first row was checked and the second ended in an error: one verified, one
    // failed.
    EXPECT_EQ(manifest["summary"], (Json{{"verified_copies", 1},
                                         {"pending_check", 0},
                                         {"failed_copies", 1},
                                         {"unprocessed_copies", 0},
                                         {"expected_copies", 0}}));
}

// Reports are written piece by piece; the pieces must add up to the very bytes of the whole
// document's forms, at every depth and for every kind of value.
TEST(StreamedJson, WritesTheSameBytesAsTheWholeDocumentForms) {
    // The added `final_check` puts objects inside a list inside an object, a shape the plain
    // sample does not have.
    Json checked = two_folder_report();
    checked["final_check"] = {{"at", "2024-05-01T12:02:00+00:00"},
                              {"checked", 2},
                              {"failed", 1},
                              {"failures", Json::array({Json{{"file", "x;1.jpg"}, {"destination", "/a"}, {"error", "e"}}})}};
    // The literal with invalid UTF-8 is split before the `b`, which would otherwise be read as
    // another digit of the hexadecimal escape. The integers reach both ends: the lowest signed
    // value, and 2^63, which fits only an unsigned type.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"report", two_folder_report()},
        {"checked report", checked},
        {"empty containers at every depth",
         Json::parse(R"({"a": {}, "b": [], "c": [[], {}, [[]], {"d": {}}], "e": {"f": [{}]}})")},
        {"nested lists", Json::parse(R"([[1, [2, [3, [4]]]], {"x": [true, false, null, 1.5]}])")},
        {"empty object", Json::object()},
        {"scalar", Json("ação \"aspas\" \\ \n")},
        {"invalid UTF-8 in a name",
         Json{{"files", Json::array({Json{{"relative", std::string("a\xff\xfe" "b")}}})}}},
        {"64-bit integers", Json{{"n", std::numeric_limits<std::int64_t>::min()}, {"u", std::uint64_t{1} << 63}}},
    };
    for (const auto& [name, value] : cases) {
        std::string pretty;
        // The sink is called with pieces in order, so appending them is enough to rebuild the
        // text; where one piece ends does not matter.
        write_pretty(value, [&](std::string_view text) { pretty.append(text); });
        EXPECT_EQ(pretty, core::json_pretty(value)) << name;
        std::string compact;
        write_compact(value, [&](std::string_view text) { compact.append(text); });
        EXPECT_EQ(compact, core::json_compact(value)) << name;
        // The joined form is compared with its whole-document counterpart for every case,
        // including those where the value is a list, a scalar or an empty object.
        const Json head{{"event", "finished"}};
        std::string joined;
        write_compact_joined(head, value, [&](std::string_view text) { joined.append(text); });
        EXPECT_EQ(joined, core::json_compact_joined(head, value)) << name;
    }
}

TEST(StreamedJson, ManifestTextIsThePrettyFormOfTheManifest) {
    // The streaming writer must cope with a report that lacks the summary it replaces or the files
    // it reduces.
    Json without_summary = two_folder_report();
    without_summary.erase("summary");
    Json without_files = two_folder_report();
    without_files.erase("files");
    for (const Json& report : {two_folder_report(), without_summary, without_files}) {
        // "/never" is a folder no row mentions. Three reports and three folders give nine
        // comparisons.
        for (const std::string root : {"/a/Evento", "/b/Evento", "/never"}) {
            std::string text;
            write_destination_manifest(report, root, [&](std::string_view piece) { text.append(piece); });
            EXPECT_EQ(text, core::json_pretty(destination_manifest(report, root))) << root;
        }
    }
}

TEST(CsvReport, QuotesOnlyWhereNeededWithBomAndCrLf) {
    // One line per file and folder: two for the first file and one for the second, which has no
    // entry for /b/Evento. The first name is quoted for its semicolon, the second for its quotes,
    // which are doubled. The missing `elapsed_ms` leaves an empty field.
    EXPECT_EQ(report_csv(two_folder_report()),
              "\xEF\xBB\xBF"
              "arquivo;bytes;sha256_origem;destino;resultado;tempo_ms;erro\r\n"
              "\"x;1.jpg\";5;aa;/a/Evento;copiado / SHA-256 conferido;3;\r\n"
              "\"x;1.jpg\";5;aa;/b/Evento;copiado / checagem pendente;4;\r\n"
              "\"ação \"\"2\"\".jpg\";6;bb;/a/Evento;ERRO;;Erro na origem: falhou\r\n");
}

TEST(LocalReportNames, ReplaceColonsInTheStartTime) {
    // The colons of the time and of its offset become hyphens, and the job id follows the time.
    EXPECT_EQ(local_report_stem(two_folder_report()), "backup_2024-05-01T12-00-00+00-00_0123456789ab");
}

TEST(FreeSpaceMargin, IsOnePercentBetween256KiBAnd16MiB) {
    // One percent of 10,000,000 is 100,000, which is raised to 262,144. One percent of
    // 1,000,000,000 is 10,000,000 and stands. One percent of 10,000,000,000 is 100,000,000, which
    // is cut to 16,777,216.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 262144}, {10'000'000, 262144}, {1'000'000'000, 10'000'000}, {10'000'000'000ULL, 16777216}};
    for (const auto& [total, margin] : cases) EXPECT_EQ(free_space_margin(total), margin) << total;
    EXPECT_EQ(grouped_digits(1234567), "1,234,567");
    EXPECT_EQ(grouped_digits(999), "999");
    EXPECT_EQ(grouped_digits(1000), "1,000");
}

class ReportFiles : public testing::EngineTest {};

TEST_F(ReportFiles, AtomicJsonWriteHasTheFixedLayoutAndLeavesNoTemporary) {
    // Neither `out` nor `deep` exists yet; the write has to create both.
    const auto path = tree / "out" / "deep" / "r.json";
    const Json content{{"nome", "ação"}, {"n", 1700000000123456789}, {"vazio", Json::array()}, {"obj", Json::object()}};
    write_json_atomic(path, content, "0123456789ab");
    // The layout is two spaces of indent, accents unescaped, empty containers on one line and no
    // line break at the end.
    EXPECT_EQ(read_file(path),
              "{\n  \"nome\": \"ação\",\n  \"n\": 1700000000123456789,\n  \"vazio\": [],\n  \"obj\": {}\n}");
    EXPECT_EQ(testing::list_tree(tree / "out"), (std::vector<std::string>{"deep", "deep/r.json"}));
    // A value above 2^53 comes back exactly.
    EXPECT_EQ(core::json_parse(read_file(path))["n"].get<std::int64_t>(), 1700000000123456789);
}

TEST_F(ReportFiles, ManifestPathKeepsOtherJobsManifestsUntouched) {
    const auto root = destination("backup");
    const std::string job = "0123456789ab";
    const auto standard = root / "VELDAN_REPORT.json";
    const auto own = root / "VELDAN_REPORT_0123456789ab.json";
    // With no manifest in the folder yet, the job takes the standard name.
    EXPECT_EQ(BackupEngine::destination_report_path(root, job), standard);

    // The standard name is reused only if the file there is one complete JSON object whose own
    // `job_id` is this job's text. Broken or cut-off text, trailing characters, a nested id and an
    // id of another type all lead to the job's own name. With a repeated key the last one counts.
    const std::vector<std::pair<std::string, std::filesystem::path>> cases = {
        {R"({"job_id": "0123456789ab"})", standard},
        {R"({"job_id": "ffffffffffff"})", own},
        {"not json", own},
        {R"(["0123456789ab"])", own},
        {"", own},
        {R"({"job_id": "0123456789ab", "files": [)", own},
        {R"({"job_id": "0123456789ab"} trailing)", own},
        {R"({"other": {"job_id": "0123456789ab"}})", own},
        {R"([{"job_id": "0123456789ab"}])", own},
        {R"({"job_id": 123456789})", own},
        {R"({"job_id": ["0123456789ab"]})", own},
        {R"({"job_id": "ffffffffffff", "job_id": "0123456789ab"})", standard},
        {R"({"job_id": "0123456789ab", "files": [{"job_id": "ffffffffffff"}], "state": "x"})", standard},
    };
    for (const auto& [content, expected] : cases) {
        write_file(standard, content);
        EXPECT_EQ(BackupEngine::destination_report_path(root, job), expected) << content;
    }
}

TEST_F(ReportFiles, PersistWritesLocalReportsAndEveryPreparedManifest) {
    const auto a = destination("a") / "Evento";
    const auto b = destination("b") / "Evento";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    Json report = two_folder_report();
    // Folder c is a destination but was not prepared, so it must get no manifest and must not be
    // created.
    report["destinations"] = Json{a.string(), b.string(), (tree / "c").string()};
    report["prepared_destinations"] = Json{a.string(), b.string()};
    // Another job's manifest in b must survive.
    write_file(b / "VELDAN_REPORT.json", R"({"job_id": "ffffffffffff"})");

    BackupEngine engine(log.callback());
    engine._persist(report);

    const std::string stem = "backup_2024-05-01T12-00-00+00-00_0123456789ab";
    EXPECT_EQ(testing::list_tree(reports_dir()),
              (std::vector<std::string>{stem + ".csv", stem + ".html", stem + ".json"}));
    EXPECT_EQ(read_file(reports_dir() / (stem + ".json")), core::json_pretty(report));
    // One event for each local file, in the order JSON, CSV, HTML.
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"report", "report_csv", "report_html"}));
    EXPECT_EQ(log.of("report")[0]["path"], (reports_dir() / (stem + ".json")).string());

    EXPECT_EQ(read_file(a / "VELDAN_REPORT.json"), core::json_pretty(destination_manifest(report, a.string())));
    // The other job's manifest stays as it was, and this job's goes beside it under a name with
    // the job id.
    EXPECT_EQ(read_file(b / "VELDAN_REPORT.json"), R"({"job_id": "ffffffffffff"})");
    EXPECT_EQ(read_file(b / "VELDAN_REPORT_0123456789ab.json"),
              core::json_pretty(destination_manifest(report, b.string())));
    EXPECT_FALSE(std::filesystem::exists(tree / "c"));
}

TEST_F(ReportFiles, UnwritableReportsFolderBecomesAWarningAndManifestsAreStillWritten) {
    // A file where the data directory wants its reports folder: root cannot create it.
    write_file(tree / "appdata" / "VELDAN" / "relatorios", "");
    const auto a = destination("a");
    Json report = two_folder_report();
    report["prepared_destinations"] = Json{a.string()};
    BackupEngine engine(log.callback());
    engine._persist(report);
    // One warning stands for all the local reports, and it does not stop the manifest in the
    // prepared folder.
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(log.texts()[0].starts_with("Não foi possível salvar o relatório local: ")) << log.texts()[0];
    EXPECT_TRUE(std::filesystem::exists(a / "VELDAN_REPORT.json"));
}

TEST_F(ReportFiles, ManifestThatCannotBeWrittenIsAWarningForThatFolderOnly) {
    const auto a = destination("a");
    const auto missing_parent_is_a_file = tree / "blocked" / "Evento";
    // A regular file where the parent folder should be, so no folder can be made beneath it.
    write_file(tree / "blocked", "a file, not a folder");
    Json report = two_folder_report();
    // The blocked folder comes first, so the manifest in `a` shows that the loop goes on after a
    // failure.
    report["prepared_destinations"] = Json{missing_parent_is_a_file.string(), a.string()};
    BackupEngine engine(log.callback());
    engine._persist(report);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(log.texts()[0].starts_with("Relatório não foi salvo em " + missing_parent_is_a_file.string() + ": "));
    EXPECT_TRUE(std::filesystem::exists(a / "VELDAN_REPORT.json"));
}

}  // namespace
}  // namespace veldan::engine
