#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/sha256.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace veldan::engine {
namespace {

using core::Json;
using core::sha256_hex;
using std::filesystem::create_directory_symlink;
using std::filesystem::create_symlink;
using std::filesystem::exists;
using testing::list_tree;
using testing::make_fifo;
using testing::read_file;
using testing::write_file;

const std::string JOB = "0123456789ab";
const std::string QUARANTINE = ".veldan-divergente-" + JOB;
const std::string LOCAL_STEM = "backup_2024-05-01T12-00-00+00-00_" + JOB;

std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xFF);
    return out;
}

Json pending() {
    return {{"status", "copiado / checagem pendente"},
            {"error", ""},
            {"elapsed_ms", 12},
            {"verified_sha256", ""},
            {"pending_check", true}};
}

Json verified(const std::string& bytes) {
    return {{"status", "copiado / SHA-256 conferido"},
            {"error", ""},
            {"elapsed_ms", 12},
            {"verified_sha256", sha256_hex(bytes)},
            {"pending_check", false}};
}

Json with_target(Json outcome, const std::string& target) {
    outcome["target"] = target;
    return outcome;
}

// What a copy's outcome looks like once the check has failed it.
Json failed(Json outcome, const std::string& message) {
    outcome["status"] = "ERRO";
    outcome["error"] = "Checagem final: " + message;
    outcome["verified_sha256"] = "";
    outcome["pending_check"] = false;
    return outcome;
}

// A report with two backup folders, laid out as a run writes it, and the copies it lists.
class FinalCheckTest : public testing::EngineTest {
protected:
    FinalCheckTest() {
        for (const auto& root : roots) std::filesystem::create_directories(root);
        report = Json::parse(R"({
          "app": "VELDAN Zud Iriza", "format_version": 1, "job_id": "0123456789ab",
          "started_at": "2024-05-01T12:00:00+00:00", "finished_at": "2024-05-01T12:05:00+00:00",
          "state": "CONCLUÍDO · CHECAGEM PENDENTE", "source": "/media/card", "folder_name": "Evento",
          "destinations": [], "prepared_destinations": [], "files": [], "warnings": [], "total_bytes": 0,
          "summary": {"verified_copies": 0, "pending_check": 0, "failed_copies": 0, "expected_copies": 0},
          "inventory": [], "journal_path": "", "total_files": 0})");
        for (const auto& root : roots) {
            report["destinations"].push_back(root.string());
            report["prepared_destinations"].push_back(root.string());
        }
    }

    std::vector<Path> roots = {destination("a") / "Evento", destination("b") / "Evento"};
    Json report;

    std::string key(std::size_t f) const { return roots[f].string(); }
    Json& outcome(std::size_t row, std::size_t f) { return report["files"][row]["destinations"][key(f)]; }

    // Adds the row of a card file of `bytes`.
    void add_row(const std::string& relative, const std::string& bytes) {
        report["files"].push_back({{"relative", relative},
                                   {"size", bytes.size()},
                                   {"modified_ns", 1700000000123456789},
                                   {"sha256", sha256_hex(bytes)},
                                   {"destinations", Json::object()}});
        report["total_files"] = report["files"].size();
    }
    // Records the copy of the last row in folder `f` and, unless `bytes` is null, writes it
    // where the outcome says it lies.
    void add_copy(std::size_t f, const Json& copy_outcome, const std::optional<std::string>& bytes) {
        Json& row = report["files"].back();
        row["destinations"][key(f)] = copy_outcome;
        const std::string where = copy_outcome.value("target", row.value("relative", ""));
        if (bytes) write_file(roots[f] / where, *bytes);
    }

    std::vector<std::uint64_t> progress_done() const {
        std::vector<std::uint64_t> out;
        for (const auto& values : log.of("progress")) out.push_back(values["done"].get<std::uint64_t>());
        return out;
    }
};

TEST_F(FinalCheckTest, PendingCopyThatIsIntactBecomesVerified) {
    const std::string movie = pattern(9'000'000);
    add_row("DCIM/A001.MOV", movie);
    add_copy(0, pending(), movie);
    add_copy(1, verified(movie), movie);
    BackupEngine engine(log.callback());

    Json& returned = engine.verify_report(report);

    EXPECT_EQ(&returned, &report);
    EXPECT_EQ(engine.current_job_id(), JOB);
    EXPECT_EQ(outcome(0, 0), (Json{{"status", "copiado / SHA-256 conferido (checagem final)"},
                                   {"error", ""},
                                   {"elapsed_ms", 12},
                                   {"verified_sha256", sha256_hex(movie)},
                                   {"pending_check", false}}));
    EXPECT_EQ(outcome(0, 1), verified(movie));
    EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(report["summary"],
              (Json{{"verified_copies", 2}, {"pending_check", 0}, {"failed_copies", 0}, {"expected_copies", 0}}));
    const Json& record = report["final_check"];
    EXPECT_TRUE(
        std::regex_match(record["at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
    EXPECT_EQ(record, (Json{{"at", record["at"]},
                            {"checked", 2},
                            {"failed", 0},
                            {"failures", Json::array()},
                            {"rehashed", 1},
                            {"present_only", 1}}));

    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"state", "file", "progress", "progress", "progress", "result",
                                                     "file", "result", "report", "report_csv", "report_html"}));
    EXPECT_EQ(log.texts("state"), std::vector<std::string>{"Checagem final das cópias…"});
    EXPECT_EQ(log.of("file"), (std::vector<Json>{{{"index", 1}, {"total", 2}, {"path", "DCIM/A001.MOV"}},
                                                 {{"index", 2}, {"total", 2}, {"path", "DCIM/A001.MOV"}}}));
    for (const auto& values : log.of("progress")) EXPECT_EQ(values["total"], 9'000'000);
    EXPECT_EQ(progress_done(), (std::vector<std::uint64_t>{BLOCK_SIZE, 2 * BLOCK_SIZE, 9'000'000}));
    EXPECT_EQ(log.of("result"), (std::vector<Json>{{{"file", "DCIM/A001.MOV"},
                                                    {"size", 9'000'000},
                                                    {"root", key(0)},
                                                    {"sha256", sha256_hex(movie)},
                                                    {"status", "copiado / SHA-256 conferido (checagem final)"},
                                                    {"error", ""},
                                                    {"final_check", true}},
                                                   {{"file", "DCIM/A001.MOV"},
                                                    {"size", 9'000'000},
                                                    {"root", key(1)},
                                                    {"sha256", sha256_hex(movie)},
                                                    {"status", "copiado / SHA-256 conferido"},
                                                    {"error", ""},
                                                    {"final_check", true}}}));
    // A final check keeps no journal.
    for (const auto& name : list_tree(reports_dir())) EXPECT_EQ(name.find("operacao_"), std::string::npos) << name;
}

TEST_F(FinalCheckTest, DivergingPendingCopyIsMovedAsideForANewAttempt) {
    const std::string frame = pattern(3000);
    const std::string spoiled = pattern(3000, 7);
    add_row("DCIM/IMG_0001.JPG", frame);
    add_copy(0, pending(), spoiled);
    add_copy(1, pending(), frame);
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    const std::string message = "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa";
    EXPECT_EQ(outcome(0, 0), failed(pending(), "SHA-256 divergente; cópia isolada para nova tentativa"));
    EXPECT_EQ(list_tree(roots[0]),
              (std::vector<std::string>{"DCIM", "DCIM/IMG_0001.JPG" + QUARANTINE, "VELDAN_REPORT.json"}));
    EXPECT_EQ(read_file(roots[0] / ("DCIM/IMG_0001.JPG" + QUARANTINE)), spoiled);
    EXPECT_EQ(outcome(0, 1)["status"], "copiado / SHA-256 conferido (checagem final)");
    EXPECT_EQ(report["state"], "CONCLUÍDO COM FALHAS");
    EXPECT_EQ(report["summary"]["verified_copies"], 1);
    EXPECT_EQ(report["summary"]["failed_copies"], 1);
    EXPECT_EQ(report["final_check"]["failed"], 1);
    EXPECT_EQ(report["final_check"]["failures"],
              (Json::array({{{"file", "DCIM/IMG_0001.JPG"}, {"destination", key(0)}, {"error", message}}})));
    EXPECT_EQ(log.of("result").front(), (Json{{"file", "DCIM/IMG_0001.JPG"},
                                              {"size", 3000},
                                              {"root", key(0)},
                                              {"status", "ERRO"},
                                              {"error", message},
                                              {"final_check", true}}));
}

TEST_F(FinalCheckTest, DivergingCopyWithTheLongestNameIsMovedAsideUnderAShortenedName) {
    // 237 bytes with two-byte characters at the cut: the quarantine name must fit 255 bytes.
    const std::string name = std::string(221, 'a') + "çãçãçã.MP4";
    add_row(name, "frame bytes");
    add_copy(0, pending(), "frame byteZ");
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_FALSE(exists(roots[0] / name)) << "the diverging copy frees its name";
    const std::string moved = core::name_with_suffix(name, QUARANTINE);
    EXPECT_EQ(moved.size(), 254u) << "one byte short of the limit rather than half a character";
    EXPECT_EQ(read_file(roots[0] / moved), "frame byteZ");
}

TEST_F(FinalCheckTest, DivergingCopyStaysWhereItIsWhenTheQuarantineNameIsTaken) {
    const std::string frame = "frame bytes";
    add_row("IMG_0001.JPG", frame);
    add_copy(0, pending(), "frame byteZ");
    write_file(roots[0] / ("IMG_0001.JPG" + QUARANTINE), "an earlier divergent copy");
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(outcome(0, 0)["error"], "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa");
    EXPECT_EQ(read_file(roots[0] / "IMG_0001.JPG"), "frame byteZ");
    EXPECT_EQ(read_file(roots[0] / ("IMG_0001.JPG" + QUARANTINE)), "an earlier divergent copy");
}

struct CopyState {
    const char* name;
    bool pending;
    // Changes the copy at `path` after the run left it intact.
    std::function<void(const Path& path, const Path& tree)> spoil;
    // The check's message, empty when the copy passes.
    std::string error;
};

class FinalCheckCopyState : public FinalCheckTest, public ::testing::WithParamInterface<CopyState> {};

// Verified copies are confirmed by presence and size only; pending ones are read in full,
// but only once they are a regular file of the right size.
TEST_P(FinalCheckCopyState, IsJudgedByWhatLiesAtTheCopysPlace) {
    const std::string frame = pattern(3000);
    add_row("DCIM/IMG_0001.JPG", frame);
    const Json before = GetParam().pending ? pending() : verified(frame);
    add_copy(0, before, frame);
    const Path copy = roots[0] / "DCIM/IMG_0001.JPG";
    GetParam().spoil(copy, tree.path());
    // The check adds its manifest and, with a failure, nothing else.
    auto left = list_tree(roots[0]);
    left.push_back("VELDAN_REPORT.json");
    std::sort(left.begin(), left.end());
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    if (GetParam().error.empty()) {
        EXPECT_EQ(outcome(0, 0), before);
        EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO");
    } else {
        EXPECT_EQ(outcome(0, 0), failed(before, GetParam().error));
        EXPECT_EQ(report["final_check"]["failures"][0]["error"], "Checagem final: " + GetParam().error);
        EXPECT_EQ(report["state"], "CONCLUÍDO COM FALHAS");
    }
    EXPECT_EQ(list_tree(roots[0]), left) << "nothing is moved aside";
    EXPECT_TRUE(log.of("progress").empty()) << "nothing is read";
}

INSTANTIATE_TEST_SUITE_P(
    FinalCheckCopies, FinalCheckCopyState,
    ::testing::Values(
        CopyState{"VerifiedAndDeleted", false, [](const Path& copy, const Path&) { std::filesystem::remove(copy); },
                  "arquivo ausente no destino"},
        CopyState{"VerifiedAndTruncated", false,
                  [](const Path& copy, const Path&) { std::filesystem::resize_file(copy, 100); }, "tamanho divergente"},
        CopyState{"VerifiedWithChangedBytesOfTheSameSize", false,
                  [](const Path& copy, const Path&) { write_file(copy, pattern(3000, 9)); }, ""},
        CopyState{"PendingAndLonger", true, [](const Path& copy, const Path&) { write_file(copy, pattern(3001)); },
                  "tamanho divergente"},
        // A link is no copy, even when it leads to the right bytes.
        CopyState{"PendingReplacedByALink", true,
                  [](const Path& copy, const Path& tree) {
                      std::filesystem::rename(copy, tree / "elsewhere.jpg");
                      create_symlink(tree / "elsewhere.jpg", copy);
                  },
                  "arquivo ausente no destino"},
        CopyState{"PendingReplacedByAFolder", true,
                  [](const Path& copy, const Path&) {
                      std::filesystem::remove(copy);
                      std::filesystem::create_directory(copy);
                  },
                  "arquivo ausente no destino"},
        // Opening a named pipe for reading would block the check for good.
        CopyState{"PendingReplacedByAPipe", true,
                  [](const Path& copy, const Path&) {
                      std::filesystem::remove(copy);
                      make_fifo(copy);
                  },
                  "arquivo ausente no destino"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy verified when it was written is only found in its place, so a byte that rotted since
// goes unnoticed: the record tells those apart from the copies read again.
TEST_F(FinalCheckTest, TheRecordSaysHowManyCopiesWereReadAgainAndHowManyOnlyFound) {
    const std::string frame = pattern(3000);
    add_row("pending-intact.jpg", frame);
    add_copy(0, pending(), frame);
    add_row("pending-spoiled.jpg", frame);
    add_copy(0, pending(), pattern(3000, 5));
    add_row("verified-intact.jpg", frame);
    add_copy(0, verified(frame), frame);
    add_row("verified-rotted.jpg", frame);
    add_copy(0, verified(frame), pattern(3000, 6));
    add_row("verified-deleted.jpg", frame);
    add_copy(0, verified(frame), std::nullopt);
    add_row("failed-before.jpg", frame);
    add_copy(0, failed(pending(), "tamanho divergente"), std::nullopt);
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    const Json& record = report["final_check"];
    EXPECT_EQ(record["checked"], 5);
    EXPECT_EQ(record["rehashed"], 2);
    EXPECT_EQ(record["present_only"], 2);
    EXPECT_EQ(record["failed"], 2);
    EXPECT_EQ(outcome(3, 0), verified(frame)) << "a copy only found is left as it was recorded";
    EXPECT_EQ(core::json_parse(read_file(roots[0] / "VELDAN_REPORT.json"))["final_check"], record);
}

TEST_F(FinalCheckTest, CopyUnderAnAlternativeNameIsCheckedThere) {
    const std::string frame = "new frame";
    add_row("DCIM/IMG_0001.JPG", frame);
    add_copy(0, with_target(pending(), "DCIM/IMG_0001_VELDAN_2.JPG"), frame);
    add_copy(1, with_target(pending(), "DCIM/IMG_0001_VELDAN_2.JPG"), std::nullopt);
    // The file that made the alternative name necessary.
    write_file(roots[0] / "DCIM/IMG_0001.JPG", "older shot");
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(outcome(0, 0)["status"], "copiado / SHA-256 conferido (checagem final)");
    EXPECT_EQ(outcome(0, 0)["target"], "DCIM/IMG_0001_VELDAN_2.JPG");
    EXPECT_EQ(read_file(roots[0] / "DCIM/IMG_0001.JPG"), "older shot");
    EXPECT_EQ(outcome(0, 1)["error"], "Checagem final: arquivo ausente no destino");
    EXPECT_EQ(report["final_check"]["failures"][0]["file"], "DCIM/IMG_0001_VELDAN_2.JPG");
    for (const auto& values : log.of("file")) EXPECT_EQ(values["path"], "DCIM/IMG_0001_VELDAN_2.JPG");
    for (const auto& values : log.of("result")) EXPECT_EQ(values["file"], "DCIM/IMG_0001.JPG");
}

// Copies that failed during the run (and folders a run never reached) are not checked again,
// and they keep the report failed even when every checked copy passes.
TEST_F(FinalCheckTest, EarlierFailuresAreSkippedButStillCount) {
    const std::string frame = "frame bytes";
    add_row("IMG_0001.JPG", frame);
    add_copy(0, verified(frame), frame);
    const Json source_failure = {{"status", "ERRO"}, {"error", "Erro na origem: leitura falhou"}};
    add_copy(1, source_failure, frame);
    add_row("IMG_0002.JPG", frame);
    add_copy(0, pending(), frame);
    const Json not_processed = {{"status", "NÃO PROCESSADO"}, {"error", ""}};
    add_copy(1, not_processed, frame);
    add_row("IMG_0003.JPG", frame);
    Json copy_error = pending();
    copy_error["error"] = "Falha de gravação: disco cheio";
    add_copy(0, copy_error, frame);
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(log.of("file"), (std::vector<Json>{{{"index", 1}, {"total", 2}, {"path", "IMG_0001.JPG"}},
                                                 {{"index", 2}, {"total", 2}, {"path", "IMG_0002.JPG"}}}));
    EXPECT_EQ(outcome(0, 1), source_failure);
    EXPECT_EQ(outcome(1, 1), not_processed);
    EXPECT_EQ(outcome(2, 0), copy_error);
    EXPECT_EQ(report["final_check"]["checked"], 2);
    EXPECT_EQ(report["final_check"]["failed"], 0);
    EXPECT_EQ(report["summary"]["verified_copies"], 2);
    EXPECT_EQ(report["summary"]["failed_copies"], 3);
    EXPECT_EQ(report["state"], "CONCLUÍDO COM FALHAS");
}

// A path from the report never leads the check, or its quarantine rename, out of the
// backup folder.
TEST_F(FinalCheckTest, UnsafePathsAreRefusedWithoutTouchingAnything) {
    const std::string frame = "frame bytes";
    const Path outside = roots[0].parent_path() / "outside.jpg";
    write_file(outside, "frame byteZ");
    add_row("../outside.jpg", frame);
    add_copy(0, pending(), std::nullopt);
    add_row("DCIM/../../outside.jpg", frame);
    add_copy(0, pending(), std::nullopt);
    add_row(outside.string(), frame);
    add_copy(0, pending(), std::nullopt);
    add_row("IMG_0001.JPG", frame);
    add_copy(0, with_target(pending(), "../outside.jpg"), std::nullopt);
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    for (std::size_t row = 0; row < 4; ++row) {
        EXPECT_EQ(outcome(row, 0)["error"], "Checagem final: Caminho inseguro no relatório") << row;
    }
    EXPECT_EQ(read_file(outside), "frame byteZ");
    EXPECT_EQ(list_tree(roots[0].parent_path()),
              (std::vector<std::string>{"Evento", "Evento/VELDAN_REPORT.json", "outside.jpg"}));
    EXPECT_TRUE(log.of("progress").empty());
}

// A link on the way, the backup folder itself included, leads elsewhere: nothing there is
// read, moved or written.
TEST_F(FinalCheckTest, LinkedFoldersAreNotFollowed) {
    struct LinkCase {
        std::string row;
        bool backup_folder_itself;
    };
    for (const auto& c : {LinkCase{"DCIM/IMG_0001.JPG", false}, LinkCase{"IMG_0001.JPG", true}}) {
        SCOPED_TRACE(c.row);
        const Path elsewhere = destination(c.backup_folder_itself ? "elsewhere-root" : "elsewhere-sub");
        write_file(elsewhere / "IMG_0001.JPG", "frame byteZ");
        if (c.backup_folder_itself) {
            std::filesystem::remove_all(roots[0]);
            create_directory_symlink(elsewhere, roots[0]);
        } else {
            create_directory_symlink(elsewhere, roots[0] / "DCIM");
        }
        report["files"] = Json::array();
        add_row(c.row, "frame bytes");
        add_copy(0, pending(), std::nullopt);
        log.clear();
        BackupEngine engine(log.callback());

        engine.verify_report(report);

        EXPECT_EQ(outcome(0, 0)["error"], "Checagem final: arquivo ausente no destino");
        EXPECT_EQ(list_tree(elsewhere), std::vector<std::string>{"IMG_0001.JPG"});
        EXPECT_EQ(read_file(elsewhere / "IMG_0001.JPG"), "frame byteZ");
        EXPECT_TRUE(log.of("progress").empty());
        if (c.backup_folder_itself) {
            ASSERT_EQ(log.texts().size(), 1u);
            EXPECT_TRUE(log.texts()[0].starts_with("Relatório não foi salvo em " + key(0) + ": ")) << log.texts()[0];
        }
    }
}

// A folder that is gone (a disk not mounted, a folder deleted) is reported, never made again.
TEST_F(FinalCheckTest, MissingBackupFolderIsNotMadeAgain) {
    const std::string frame = "frame bytes";
    add_row("DCIM/IMG_0001.JPG", frame);
    add_copy(0, pending(), frame);
    add_copy(1, verified(frame), std::nullopt);
    std::filesystem::remove_all(destination("b"));
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(outcome(0, 1)["error"], "Checagem final: arquivo ausente no destino");
    EXPECT_FALSE(exists(destination("b") / "Evento"));
    EXPECT_TRUE(exists(roots[0] / "VELDAN_REPORT.json"));
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_TRUE(log.texts()[0].starts_with("Relatório não foi salvo em " + key(1) + ": ")) << log.texts()[0];
    // The report names the folder left without its manifest; a check that writes it again clears it.
    EXPECT_EQ(report["unsaved_manifests"], Json::array({key(1)}));
    std::filesystem::create_directories(destination("b") / "Evento");
    engine.verify_report(report);
    EXPECT_FALSE(report.contains("unsaved_manifests")) << report["unsaved_manifests"];
}

// A manifest speaks for the folder that holds it, under whatever path that folder is reached
// now: copies are looked for, and moved aside, there; the manifest keeps the folder's name as
// recorded, beside the job's lists of folders.
TEST_F(FinalCheckTest, ManifestIsCheckedInTheFolderThatHoldsIt) {
    const std::string frame = "frame bytes";
    add_row("DCIM/IMG_0001.JPG", frame);
    add_copy(0, with_target(pending(), "DCIM/IMG_0001_VELDAN_2.JPG"), frame);
    add_row("DCIM/IMG_0002.JPG", frame);
    add_copy(0, pending(), "frame byteZ");
    BackupEngine(log.callback())._persist(report);
    const Path manifest_file = roots[0] / "VELDAN_REPORT.json";
    Json manifest = core::json_parse(read_file(manifest_file));
    std::filesystem::remove_all(reports_dir());
    const Path moved = tree / "cliente" / "Disco";
    std::filesystem::create_directories(moved.parent_path());
    std::filesystem::rename(roots[0], moved);
    log.clear();
    BackupEngine engine(log.callback());

    Json& returned = engine.verify_manifest(manifest, moved / "VELDAN_REPORT.json");

    EXPECT_EQ(&returned, &manifest);
    EXPECT_EQ(manifest["files"][0]["destinations"][key(0)]["status"], "copiado / SHA-256 conferido (checagem final)");
    EXPECT_EQ(manifest["files"][1]["destinations"][key(0)]["error"],
              "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa");
    EXPECT_EQ(manifest["state"], "CONCLUÍDO COM FALHAS");
    EXPECT_EQ(manifest["summary"], (Json{{"verified_copies", 1},
                                         {"pending_check", 0},
                                         {"failed_copies", 1},
                                         {"unprocessed_copies", 0},
                                         {"expected_copies", 2}}));
    EXPECT_EQ(manifest["final_check"]["failures"][0]["destination"], moved.string());
    for (const auto& values : log.of("result")) EXPECT_EQ(values["root"], moved.string());
    EXPECT_EQ(list_tree(moved), (std::vector<std::string>{"DCIM", "DCIM/IMG_0001_VELDAN_2.JPG",
                                                          "DCIM/IMG_0002.JPG" + QUARANTINE, "VELDAN_REPORT.json"}));
    EXPECT_EQ(core::json_parse(read_file(moved / "VELDAN_REPORT.json")), manifest);
    EXPECT_FALSE(exists(roots[0]));
    EXPECT_FALSE(exists(reports_dir()));
    EXPECT_EQ(log.kinds().back(), "result") << "no local report is written";
}

TEST_F(FinalCheckTest, ProgressCountsOnlyTheBytesOfPendingCopies) {
    const std::string movie = pattern(9'000'000);
    add_row("A001.MOV", movie);
    add_copy(0, pending(), movie);
    add_copy(1, verified(movie), movie);
    add_row("IMG_0001.JPG", std::string(100, 'x'));
    add_copy(1, pending(), std::string(100, 'x'));
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(progress_done(), (std::vector<std::uint64_t>{BLOCK_SIZE, 2 * BLOCK_SIZE, 9'000'000, 9'000'100}));
    for (const auto& values : log.of("progress"))
        EXPECT_EQ(values, (Json{{"done", values["done"]}, {"total", 9'000'100}}));
}

// With nothing pending the check still confirms every copy and rewrites its record.
TEST_F(FinalCheckTest, ReportWithNothingPendingIsConfirmedWithoutProgress) {
    const std::string frame = "frame bytes";
    add_row("IMG_0001.JPG", frame);
    add_copy(0, verified(frame), frame);
    add_copy(1, verified(frame), std::nullopt);
    report["state"] = "CONCLUÍDO E VERIFICADO";
    report["summary"] = {{"expected_copies", 2}, {"failed_copies", 0}, {"verified_copies", 2}};
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_TRUE(log.of("progress").empty());
    EXPECT_EQ(report["state"], "CONCLUÍDO COM FALHAS");
    // Keys keep their places; the missing one is appended.
    EXPECT_EQ(report["summary"],
              (Json{{"expected_copies", 2}, {"failed_copies", 1}, {"verified_copies", 1}, {"pending_check", 0}}));
    EXPECT_EQ(report["final_check"]["checked"], 2);
    EXPECT_EQ(report["final_check"]["failures"],
              (Json::array({{{"file", "IMG_0001.JPG"},
                             {"destination", key(1)},
                             {"error", "Checagem final: arquivo ausente no destino"}}})));
}

TEST_F(FinalCheckTest, EmptySummaryGetsTheCountsInTheirOrder) {
    add_row("IMG_0001.JPG", "frame");
    add_copy(0, pending(), "frame");
    report["summary"] = Json::object();
    BackupEngine engine(log.callback());
    engine.verify_report(report);
    EXPECT_EQ(report["summary"], (Json{{"verified_copies", 1}, {"failed_copies", 0}, {"pending_check", 0}}));
}

TEST_F(FinalCheckTest, ManyFailuresListOnlyTheFirst500) {
    for (int n = 0; n < 600; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.jpg", n);
        add_row(name, "frame");
        add_copy(0, pending(), std::nullopt);
    }
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(report["final_check"]["checked"], 600);
    EXPECT_EQ(report["final_check"]["failed"], 600);
    const Json& failures = report["final_check"]["failures"];
    ASSERT_EQ(failures.size(), 500u);
    EXPECT_EQ(failures.front()["file"], "f000.jpg");
    EXPECT_EQ(failures.back()["file"], "f499.jpg");
    EXPECT_EQ(report["summary"]["failed_copies"], 600);
}

// Reports and manifests on disk are rewritten only by a check that completes.
TEST_F(FinalCheckTest, CancelLeavesReportsManifestsAndCopiesAsTheyWere) {
    const std::string frame = "frame bytes";
    add_row("IMG_0001.JPG", frame);
    add_copy(0, pending(), frame);
    add_row("IMG_0002.JPG", frame);
    add_copy(0, pending(), "frame byteZ");
    BackupEngine(log.callback())._persist(report);
    const auto local = list_tree(reports_dir());
    ASSERT_EQ(local, (std::vector<std::string>{LOCAL_STEM + ".csv", LOCAL_STEM + ".html", LOCAL_STEM + ".json"}));
    std::map<Path, std::string> before;
    for (const auto& name : local) before[reports_dir() / name] = read_file(reports_dir() / name);
    for (const auto& root : roots) before[root / "VELDAN_REPORT.json"] = read_file(root / "VELDAN_REPORT.json");

    BackupEngine engine(log.callback());
    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "file" && values["index"] == 2) engine.cancel();
    };
    EXPECT_THROW(engine.verify_report(report), core::BackupCancelled);

    for (const auto& [path, text] : before) EXPECT_EQ(read_file(path), text) << path;
    EXPECT_EQ(list_tree(reports_dir()), local);
    EXPECT_EQ(read_file(roots[0] / "IMG_0002.JPG"), "frame byteZ");
    EXPECT_EQ(list_tree(roots[0]), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "VELDAN_REPORT.json"}));
}

// Copies are read several at a time, yet the check tells them in the report's order, each
// with its own outcome; a copy read ahead of a cancel is not acted on, and the cancel leaves
// everything as it was.
TEST_F(FinalCheckTest, ManyCopiesAreToldInTheirOrderWhateverIsReadFirst) {
    constexpr std::size_t COUNT = 300;
    const std::string movie = pattern(2 * BLOCK_SIZE + 5, 7);
    for (std::size_t n = 0; n < COUNT; ++n) {
        const std::string relative = "DCIM/" + std::to_string(n / 100) + "/IMG_" + std::to_string(n) + ".JPG";
        const std::string bytes = n == 150 ? movie : pattern(1000 + n, static_cast<unsigned>(n));
        add_row(relative, bytes);
        add_copy(0, pending(), n == 77 ? pattern(bytes.size(), 1) : bytes);
        add_copy(1, n % 2 ? verified(bytes) : pending(), n == 201 ? std::nullopt : std::optional(bytes));
    }
    BackupEngine(log.callback())._persist(report);
    const std::string manifest = read_file(roots[0] / "VELDAN_REPORT.json");

    Json cancelled = report;
    BackupEngine stopped(log.callback());
    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "file" && values["index"] == 100) stopped.cancel();
    };
    EXPECT_THROW(stopped.verify_report(cancelled), core::BackupCancelled);
    EXPECT_EQ(read_file(roots[0] / "VELDAN_REPORT.json"), manifest);
    EXPECT_TRUE(exists(roots[0] / "DCIM/0/IMG_77.JPG"));

    log.on_event = nullptr;
    log.clear();
    BackupEngine engine(log.callback());
    engine.verify_report(report);

    std::vector<std::string> told;
    for (const auto& values : log.of("result")) {
        told.push_back(values["file"].get<std::string>() + " " + values["root"].get<std::string>());
    }
    std::vector<std::string> expected;
    for (const auto& row : report["files"]) {
        for (std::size_t f = 0; f < roots.size(); ++f) {
            expected.push_back(row["relative"].get<std::string>() + " " + key(f));
        }
    }
    EXPECT_EQ(told, expected);
    const auto files = log.of("file");
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]["index"], i + 1);
    const auto done = progress_done();
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    for (std::size_t row = 0; row < COUNT; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(outcome(row, 0)["error"],
                  row == 77 ? "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa" : "");
        EXPECT_EQ(outcome(row, 1)["error"], row == 201 ? "Checagem final: arquivo ausente no destino" : "");
    }
    EXPECT_TRUE(exists(roots[0] / ("DCIM/0/IMG_77.JPG" + QUARANTINE)));
    EXPECT_EQ(report["final_check"]["failed"], 2);
    // Every copy of the first folder and the even rows' of the second; row 201's was only looked for.
    EXPECT_EQ(report["final_check"]["rehashed"], COUNT + COUNT / 2);
}

TEST_F(FinalCheckTest, WritesTheRunsLocalReportsAndOnlyPreparedManifests) {
    add_row("IMG_0001.JPG", "frame");
    add_copy(0, pending(), "frame");
    add_copy(1, pending(), "frame");
    report["prepared_destinations"] = Json::array({key(0)});
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(log.of("report"), (std::vector<Json>{{{"path", (reports_dir() / (LOCAL_STEM + ".json")).string()}}}));
    EXPECT_EQ(log.of("report_csv"), (std::vector<Json>{{{"path", (reports_dir() / (LOCAL_STEM + ".csv")).string()}}}));
    EXPECT_EQ(log.of("report_html"),
              (std::vector<Json>{{{"path", (reports_dir() / (LOCAL_STEM + ".html")).string()}}}));
    EXPECT_EQ(core::json_parse(read_file(reports_dir() / (LOCAL_STEM + ".json"))), report);
    const Json manifest = core::json_parse(read_file(roots[0] / "VELDAN_REPORT.json"));
    EXPECT_EQ(manifest["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(manifest["files"][0]["destinations"], (Json{{key(0), outcome(0, 0)}}));
    EXPECT_FALSE(exists(roots[1] / "VELDAN_REPORT.json"));
    for (const char* kind : {"job_created", "job_final", "finished", "warning"}) {
        EXPECT_TRUE(log.of(kind).empty()) << kind;
    }
}

// The copies a run left for the final check are read back by a later, fresh engine.
TEST_F(FinalCheckTest, ChecksTheDeferredCopiesOfARealRun) {
    const std::string movie = pattern(9'000'000);
    card_file("DCIM/A001.MOV", movie);
    card_file("DCIM/IMG_0001.JPG", "frame bytes");
    BackupConfig cfg = config({destination("a").string(), destination("b").string(), destination("c").string()});
    cfg.deferred_check = {destination("b").string(), destination("c").string()};
    Json run_report = BackupEngine(log.callback()).run(cfg);
    ASSERT_EQ(run_report["state"], "CONCLUÍDO · CHECAGEM PENDENTE") << run_report.dump(2);
    const Path c = destination("c") / "Evento";
    write_file(c / "DCIM/IMG_0001.JPG", "frame byteZ");
    const Json before = run_report;

    BackupEngine engine(log.callback());
    engine.verify_report(run_report);

    const Json& files = run_report["files"];
    for (std::size_t row = 0; row < 2; ++row) {
        const std::string a = (destination("a") / "Evento").string();
        const std::string b = (destination("b") / "Evento").string();
        EXPECT_EQ(files[row]["destinations"][a], before["files"][row]["destinations"][a]);
        EXPECT_EQ(files[row]["destinations"][b]["status"], "copiado / SHA-256 conferido (checagem final)");
        EXPECT_EQ(files[row]["destinations"][b]["verified_sha256"], files[row]["sha256"]);
    }
    const Json& spoiled = files[1]["relative"] == "DCIM/IMG_0001.JPG" ? files[1] : files[0];
    EXPECT_EQ(spoiled["destinations"][c.string()]["error"],
              "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa");
    EXPECT_EQ(read_file(c / ("DCIM/IMG_0001.JPG" + std::string(".veldan-divergente-") +
                             run_report["job_id"].get<std::string>())),
              "frame byteZ");
    EXPECT_EQ(run_report["state"], "CONCLUÍDO COM FALHAS");
    EXPECT_EQ(run_report["final_check"]["checked"], 6);
    EXPECT_EQ(run_report["final_check"]["failed"], 1);
    EXPECT_EQ(run_report["summary"]["verified_copies"], 5);
    EXPECT_EQ(run_report["summary"]["failed_copies"], 1);
    EXPECT_EQ(run_report["summary"]["pending_check"], 0);
    const Json manifest = core::json_parse(read_file(c / "VELDAN_REPORT.json"));
    EXPECT_EQ(manifest["state"], "CONCLUÍDO COM FALHAS");
    EXPECT_EQ(manifest["final_check"], run_report["final_check"]);
}

TEST_F(FinalCheckTest, CopiesOfARunThatNeverFinishedDoNotMakeItAVerifiedBackup) {
    add_row("DCIM/A.JPG", "a");
    add_copy(0, pending(), std::string("a"));
    for (const char* state : {"CANCELADO / INCOMPLETO", "FALHA / INCOMPLETO", "ERRO INTERNO / INCOMPLETO"}) {
        Json checked = report;
        checked["state"] = state;
        BackupEngine(log.callback()).verify_report(checked);
        EXPECT_EQ(checked["state"], state);
        EXPECT_EQ(checked["files"][0]["destinations"][key(0)]["status"], "copiado / SHA-256 conferido (checagem final)");
        EXPECT_EQ(checked["final_check"]["failed"], 0);
    }
}

// External drives are often exFAT, whose driver has no rename that refuses an existing name.
TEST_F(FinalCheckTest, DivergingCopyOnExfatIsMovedAsideToo) {
    testing::ExfatImage disk;
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    roots[0] = disk.path() / "Evento";
    report["destinations"][0] = key(0);
    report["prepared_destinations"][0] = key(0);
    add_row("DCIM/IMG_0001.JPG", "frame bytes");
    add_copy(0, pending(), "frame byteZ");
    BackupEngine engine(log.callback());

    engine.verify_report(report);

    EXPECT_EQ(outcome(0, 0)["error"], "Checagem final: SHA-256 divergente; cópia isolada para nova tentativa");
    EXPECT_EQ(list_tree(roots[0] / "DCIM"), std::vector<std::string>{"IMG_0001.JPG" + QUARANTINE});
    EXPECT_EQ(read_file(roots[0] / "DCIM" / ("IMG_0001.JPG" + QUARANTINE)), "frame byteZ");
}

}  // namespace
}  // namespace veldan::engine
