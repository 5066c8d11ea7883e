#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "engine/engine.hpp"
#include "engine/report.hpp"
#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace veldan::engine {
namespace {

using core::Json;
using testing::list_tree;
using testing::read_file;
using testing::write_file;

class Run : public testing::EngineTest {
protected:
    Json run(const BackupConfig& cfg) {
        BackupEngine engine(log.callback());
        return engine.run(cfg);
    }
    Json manifest(const std::filesystem::path& folder) { return core::json_parse(read_file(folder / "VELDAN_REPORT.json")); }
    static bool no_partials(const std::filesystem::path& root) {
        for (const auto& entry : list_tree(root)) {
            if (entry.find(".veldan-partial-") != std::string::npos) return false;
        }
        return true;
    }
};

TEST_F(Run, CopiesVerifiesAndReportsEverywhere) {
    card_file("DCIM/100CANON/IMG_0001.JPG", std::string(9'000'000, 'x'));
    card_file("b.txt", "bee");
    std::filesystem::create_directories(source() / "EMPTY");
    const auto a = destination("a");
    const auto b = destination("b");
    const Json report = run(config({a.string(), b.string()}));

    EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(report["summary"],
              (Json{{"verified_copies", 4}, {"pending_check", 0}, {"failed_copies", 0}, {"expected_copies", 4}}));
    for (const auto& root : {a / "Evento", b / "Evento"}) {
        EXPECT_EQ(read_file(root / "DCIM/100CANON/IMG_0001.JPG"), std::string(9'000'000, 'x'));
        EXPECT_TRUE(std::filesystem::is_directory(root / "EMPTY"));
        EXPECT_TRUE(no_partials(root));
        EXPECT_EQ(manifest(root), destination_manifest(report, root.string()));
        // Times travel with the copy.
        EXPECT_EQ(core::fs::existing_status(root / "b.txt").modified_ns,
                  core::fs::existing_status(source() / "b.txt").modified_ns);
    }
    const Json& row = report["files"][0];
    EXPECT_EQ(row["relative"], "b.txt");
    const Json& outcome = row["destinations"][(a / "Evento").string()];
    std::vector<std::string> keys;
    for (const auto& [key, value] : outcome.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "error", "elapsed_ms", "verified_sha256", "pending_check"}));
    EXPECT_EQ(outcome["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(outcome["verified_sha256"], row["sha256"]);
    EXPECT_EQ(report["total_files"], 2);
    EXPECT_EQ(report["inventory"][1]["relative"], "DCIM/100CANON/IMG_0001.JPG");

    // The journal holds every event but progress, the last one carrying the report.
    const std::string journal = read_file(report["journal_path"].get<std::string>());
    EXPECT_EQ(journal.find("\"event\": \"progress\""), std::string::npos);
    const auto last_line = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
    EXPECT_EQ(core::json_parse(last_line)["report"], report);

    const auto kinds = log.kinds();
    EXPECT_EQ(kinds.front(), "job_created");
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 5, kinds.end()),
              (std::vector<std::string>{"job_final", "report", "report_csv", "report_html", "finished"}));
}

TEST_F(Run, ProgressNeverExceedsTotalAndEndsAtTheWholeWork) {
    card_file("a.bin", std::string(5'000'000, 'a'));
    card_file("b.bin", std::string(100, 'b'));
    BackupConfig cfg = config({destination("a").string(), destination("b").string(), destination("c").string()});
    cfg.fanout = true;
    run(cfg);
    const auto progress = log.of("progress");
    ASSERT_FALSE(progress.empty());
    for (const auto& values : progress) {
        EXPECT_LE(values["done"].get<std::uint64_t>(), values["total"].get<std::uint64_t>());
        EXPECT_LE(values["destination_done"].get<std::uint64_t>(), values["destination_total"].get<std::uint64_t>());
    }
    EXPECT_EQ(progress.back()["done"], 3 * 5'000'100);
    EXPECT_EQ(progress.back()["total"], 3 * 5'000'100);
}

// A large clip moves the progress with every block of its three passes: the card's hash read,
// the write and the read-back, each a third of the file.
TEST_F(Run, ProgressMovesWithEveryBlockOfTheHashReadTheWriteAndTheReadBack) {
    constexpr std::uint64_t SIZE = 5 * BLOCK_SIZE;
    card_file("CLIP.MOV", std::string(SIZE, 'c'));
    run(config({destination("a").string()}));
    // The reports as the log recorded them, read once the run is over.
    std::vector<std::uint64_t> reported;
    for (const auto& values : log.of("progress")) reported.push_back(values["done"].get<std::uint64_t>());
    ASSERT_GE(reported.size(), 15u) << "five blocks in each of three passes";
    // The hash read and the copy run side by side, so the first report may hold blocks of both;
    // it still comes long before the clip's end.
    EXPECT_LT(reported.front(), SIZE);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), SIZE);
}

TEST_F(Run, RefusalsBeforeCopyingEndAsInputFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty source", [this] { std::filesystem::create_directories(source()); },
         "A origem está vazia. Não há arquivos para proteger."},
        {"reserved name at the top",
         [this] { card_file("veldan_report.JSON", "x"); },
         "A origem contém o nome reservado VELDAN_REPORT.json. Renomeie o arquivo na origem ou use outra pasta de "
         "origem."},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(source());
        log.clear();
        c.arrange();
        const auto dest = destination(std::string("dest-") + c.name);
        const Json report = run(config({dest.string()}));
        EXPECT_EQ(report["state"], "FALHA / INCOMPLETO") << c.name;
        EXPECT_EQ(report["warnings"], Json{c.message}) << c.name;
        EXPECT_EQ(log.texts().back(), c.message) << c.name;
        EXPECT_TRUE(report.contains("total_files")) << c.name;
        EXPECT_EQ(report["summary"], Json::object()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dest / "Evento")) << c.name;
    }
}

TEST_F(Run, ReservedNameInsideASubfolderIsCopied) {
    card_file("sub/VELDAN_REPORT.json", "{}");
    const Json report = run(config({destination("a").string()}));
    EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO");
}

TEST_F(Run, ValidationFailureWritesALocalReportAndNoManifest) {
    card_file("a.txt", "a");
    const Json report = run(config({destination("a").string()}, "con.fotos"));
    EXPECT_EQ(report["state"], "FALHA / INCOMPLETO");
    EXPECT_EQ(report["warnings"], Json{"Esse nome de pasta é reservado pelo Windows."});
    EXPECT_FALSE(report.contains("total_files"));
    EXPECT_EQ(report["files"], Json::array());
    EXPECT_EQ(report["destinations"], Json::array());
    EXPECT_EQ(list_tree(tree / "a"), std::vector<std::string>{});
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"job_created", "warning", "job_final", "report", "report_csv",
                                                     "report_html", "finished"}));
    EXPECT_EQ(core::json_parse(read_file(log.of("report")[0]["path"].get<std::string>())), report);
}

TEST_F(Run, ExistingManifestIsAcceptedOnlyWhenItIsOurs) {
    card_file("a.txt", "a");
    struct Case {
        std::string content;
        bool accepted;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {R"({"app": "KARSIV", "format_version": 1})", true, ""},
        {R"({"app": "VELDAN Zud Iriza", "format_version": 1, "job_id": "ffffffffffff"})", true, ""},
        {R"({"app": "VELDAN Zud Iriza", "format_version": 2})", false, "(Relatório não pertence a este aplicativo)"},
        {R"({"app": "Outro", "format_version": 1})", false, "(Relatório não pertence a este aplicativo)"},
        {"not json", false, "parse error"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto dest = destination("d" + std::to_string(n++));
        write_file(dest / "Evento" / "VELDAN_REPORT.json", c.content);
        const Json report = run(config({dest.string()}));
        if (c.accepted) {
            EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO") << c.content;
            EXPECT_EQ(read_file(dest / "Evento" / "VELDAN_REPORT.json"), c.content);
            EXPECT_TRUE(std::filesystem::exists(dest / "Evento" / ("VELDAN_REPORT_" + report["job_id"].get<std::string>() + ".json")));
        } else {
            EXPECT_EQ(report["state"], "FALHA / INCOMPLETO") << c.content;
            const std::string warning = report["warnings"][0];
            EXPECT_TRUE(warning.starts_with("Relatório preexistente desconhecido; recusando sobrescrita: " +
                                            (dest / "Evento" / "VELDAN_REPORT.json").string() + " ("))
                << warning;
            EXPECT_NE(warning.find(c.detail), std::string::npos) << warning;
            EXPECT_EQ(read_file(dest / "Evento" / "VELDAN_REPORT.json"), c.content);
            EXPECT_FALSE(std::filesystem::exists(dest / "Evento" / "a.txt"));
        }
    }
}

TEST_F(Run, SecondDestinationWithoutSpaceLeavesTheFirstPreparedWithAnEmptyManifest) {
    testing::TmpfsMount small(1 << 20);
    if (!small.skip_reason().empty()) GTEST_SKIP() << small.skip_reason();
    card_file("big.bin", std::string(2'000'000, 'z'));
    const auto a = destination("a");
    const Json report = run(config({a.string(), small.path().string()}));
    EXPECT_EQ(report["state"], "FALHA / INCOMPLETO");
    const std::string warning = report["warnings"][0];
    EXPECT_TRUE(warning.starts_with("Espaço insuficiente em " + small.path().string() + ": disponível ")) << warning;
    EXPECT_TRUE(warning.ends_with(" bytes; necessário ao menos 2,262,144 bytes.")) << warning;
    // The numbers travel with the report, for the operator's own words.
    const Json& failure = report["failure"];
    EXPECT_EQ(failure["cause"], "destination_full");
    EXPECT_EQ(failure["folder"], small.path().string());
    EXPECT_EQ(failure["needed"], 2'262'144);
    EXPECT_LT(failure["free"].get<std::uint64_t>(), 2'262'144u);
    EXPECT_EQ(report["prepared_destinations"], Json{(a / "Evento").string()});
    EXPECT_EQ(manifest(a / "Evento")["files"], Json::array());
    EXPECT_FALSE(std::filesystem::exists(small.path() / "Evento"));
}

TEST_F(Run, SourceFileTouchedAfterTheScanFailsOnlyThatFile) {
    card_file("a.txt", "aaa");
    card_file("b.txt", "bbb");
    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "file" && values["path"] == "a.txt") {
            std::filesystem::last_write_time(source() / "a.txt",
                                             std::filesystem::last_write_time(source() / "a.txt") + std::chrono::seconds(5));
        }
    };
    const auto a = destination("a");
    const auto b = destination("b");
    const Json report = run(config({a.string(), b.string()}));
    EXPECT_EQ(report["state"], "CONCLUÍDO COM FALHAS");
    const Json failure{{"status", "ERRO"}, {"error", "Erro na origem: O arquivo da origem foi alterado desde a análise inicial."}};
    EXPECT_EQ(report["files"][0]["destinations"][(a / "Evento").string()], failure);
    EXPECT_EQ(report["files"][0]["destinations"][(b / "Evento").string()], failure);
    EXPECT_EQ(report["files"][0]["sha256"], "");
    EXPECT_EQ(report["files"][1]["destinations"][(b / "Evento").string()]["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(report["summary"]["failed_copies"], 2);
    EXPECT_FALSE(std::filesystem::exists(a / "Evento" / "a.txt"));
}

TEST_F(Run, FilesChangedAfterTheirCopyWasStagedAreNeverPublished) {
    // Copies are written ahead of the file's turn. A file touched since the scan, or whose bytes
    // do not hash to the expected SHA-256, must still fail at its turn, its copy unpublished.
    for (const char* name : {"a.mov", "b.mov", "c.mov", "d.mov", "e.txt"}) {
        card_file(name, std::string(name[2] == 'm' ? 5'000'000 : 20, name[0]));
    }
    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "file" && values["path"] == "b.mov") {
            std::filesystem::last_write_time(source() / "b.mov",
                                             std::filesystem::last_write_time(source() / "b.mov") + std::chrono::seconds(5));
        }
    };
    const auto a = destination("a");
    BackupConfig cfg = config({a.string()});
    cfg.retries = 0;
    cfg.expected_hashes.emplace();
    for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
        cfg.expected_hashes->set(name, core::sha256_hex(std::string(5'000'000, name[0])));
    }
    // What the card held when it was first read, not what it holds now.
    cfg.expected_hashes->set("d.mov", core::sha256_hex(std::string(5'000'000, 'X')));
    cfg.expected_hashes->set("e.txt", core::sha256_hex("earlier"));
    const Json report = run(cfg);
    const std::string root = (a / "Evento").string();
    EXPECT_EQ(report["files"][1]["destinations"][root]["error"],
              "Erro na origem: O arquivo da origem foi alterado desde a análise inicial.");
    for (const auto& [row, name] : {std::pair{3, "d.mov"}, std::pair{4, "e.txt"}}) {
        EXPECT_EQ(report["files"][row]["destinations"][root]["error"],
                  "A origem mudou ou houve erro na leitura: " + (source() / name).string());
    }
    EXPECT_EQ(list_tree(a / "Evento"), (std::vector<std::string>{"VELDAN_REPORT.json", "a.mov", "c.mov"}));
}

TEST_F(Run, CancelWhileTheNextFileIsStagedEndsTheRun) {
    card_file("a.mov", std::string(9'000'000, 'a'));
    card_file("b.mov", std::string(9'000'000, 'b'));
    BackupEngine engine(log.callback());
    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "progress" && values.value("destination_done", 0) > 0) engine.cancel();
    };
    const Json report = engine.run(config({destination("a").string()}));
    EXPECT_EQ(report["state"], "CANCELADO / INCOMPLETO");
    EXPECT_TRUE(no_partials(tree / "a"));
}

// Many small files are copied ahead of the run's turn; whatever the mode and however the run
// ends, a copy is published only once its own turn settled it, in the order of the scan.
TEST_F(Run, CopiesStagedAheadArePublishedOnlyAtTheirTurn) {
    for (int n = 0; n < 60; ++n) {
        card_file("DCIM/" + std::to_string(n % 3) + "/F" + std::to_string(n), "file " + std::to_string(n));
    }
    for (const bool fanout : {false, true}) {
        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(std::string(fanout ? "fan-out" : "one folder at a time") + (cancel ? ", cancelled" : ""));
            const std::string name = std::string(fanout ? "f" : "s") + (cancel ? "c" : "d");
            std::vector<std::filesystem::path> roots;
            std::vector<std::string> destinations;
            for (const char* folder : {"1", "2", "3"}) {
                destinations.push_back(destination(name + folder).string());
                roots.push_back(std::filesystem::path(destinations.back()) / "Evento");
            }
            BackupConfig cfg = config(destinations);
            cfg.fanout = fanout;
            BackupEngine engine(log.callback());
            std::vector<std::string> settled;
            log.on_event = [&](const std::string& kind, const Json& values) {
                if (kind != "result") return;
                settled.push_back(values["file"].get<std::string>());
                if (cancel && settled.size() == 10) engine.cancel();
            };
            const Json report = engine.run(cfg);
            log.on_event = nullptr;
            EXPECT_EQ(report["state"], cancel ? "CANCELADO / INCOMPLETO" : "CONCLUÍDO E VERIFICADO");

            std::vector<std::string> expected_order;
            for (const auto& row : report["files"]) {
                for (std::size_t f = 0; f < row["destinations"].size(); ++f) {
                    expected_order.push_back(row["relative"].get<std::string>());
                }
            }
            EXPECT_EQ(settled, expected_order);
            for (const auto& root : roots) {
                EXPECT_TRUE(no_partials(root));
                std::vector<std::string> published;
                for (const auto& entry : list_tree(root)) {
                    const bool ours = entry == "VELDAN_REPORT.json" || entry.starts_with("ascmhl/");
                    if (std::filesystem::is_regular_file(root / entry) && !ours) {
                        published.push_back(entry);
                    }
                }
                // A fan-out publishes in every folder at once; a cancel between the folders of
                // that file leaves copies without an outcome, but never of a file not reached.
                std::vector<std::string> reported;
                std::vector<std::string> reached;
                for (const auto& row : report["files"]) {
                    reached.push_back(row["relative"]);
                    if (row["destinations"].contains(root.string())) reported.push_back(row["relative"]);
                }
                std::sort(published.begin(), published.end());
                std::sort(reported.begin(), reported.end());
                std::sort(reached.begin(), reached.end());
                EXPECT_TRUE(std::includes(published.begin(), published.end(), reported.begin(), reported.end()));
                EXPECT_TRUE(std::includes(reached.begin(), reached.end(), published.begin(), published.end()));
                if (!fanout) {
                    EXPECT_EQ(published, reported) << root;
                }
                if (!cancel) {
                    EXPECT_EQ(reported.size(), 60u);
                }
            }
        }
    }
}

TEST_F(Run, FanoutRefusesALinkAtOneTargetAndCopiesTheOthers) {
    card_file("clip.mov", std::string(5'000'000, 'c'));
    const std::vector<std::string> destinations = {destination("a").string(), destination("b").string(),
                                                   destination("c").string()};
    const auto linked = std::filesystem::path(destinations[1]) / "Evento" / "clip.mov";
    std::filesystem::create_directories(linked.parent_path());
    std::filesystem::create_symlink(tree / "elsewhere", linked);
    BackupConfig cfg = config(destinations);
    cfg.fanout = true;
    const Json report = run(cfg);
    const Json& outcomes = report["files"][0]["destinations"];
    EXPECT_EQ(outcomes[destinations[0] + "/Evento"]["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(outcomes[destinations[2] + "/Evento"]["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(outcomes[destinations[1] + "/Evento"]["error"], "Destino é link/junção, recusado: " + linked.string());
    // A refusal no other attempt can help is not retried on its own.
    EXPECT_TRUE(log.texts().empty()) << log.texts().front();
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_FALSE(std::filesystem::exists(tree / "elsewhere"));
}

// Fills a disk the moment the first copy is staged, once every check of the run has passed.
class FillsDiskWhenCopyingStarts : public BackupEngine {
public:
    FillsDiskWhenCopyingStarts(EventCallback callback, std::filesystem::path filler)
        : BackupEngine(std::move(callback)), filler_(std::move(filler)) {}

    void checkpoint() override {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name).starts_with("VELDAN-Adiante")) {
            std::call_once(filled_, [this] { write_file(filler_, std::string(3'000'000, 'f')); });
        }
        BackupEngine::checkpoint();
    }

private:
    std::filesystem::path filler_;
    std::once_flag filled_;
};

TEST_F(Run, FanoutRetriesAFailedDestinationOnItsOwnWithOneRetryLess) {
    testing::TmpfsMount small(6 << 20);
    if (!small.skip_reason().empty()) GTEST_SKIP() << small.skip_reason();
    // Room for the free-space check, not for the bytes once something else took the disk.
    card_file("clip.mov", std::string(5'000'000, 'c'));
    BackupConfig cfg = config({destination("a").string(), small.path().string(), destination("c").string()});
    cfg.fanout = true;
    cfg.retries = 2;
    FillsDiskWhenCopyingStarts engine(log.callback(), small.path() / "filler");
    const Json report = engine.run(cfg);
    const std::string full = (small.path() / "Evento").string();
    EXPECT_EQ(report["state"], "CONCLUÍDO COM FALHAS");
    const Json& outcomes = report["files"][0]["destinations"];
    EXPECT_EQ(outcomes[(tree / "a" / "Evento").string()]["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(outcomes[(tree / "c" / "Evento").string()]["status"], "copiado / SHA-256 conferido");
    EXPECT_EQ(outcomes[full]["status"], "ERRO");
    const auto warnings = log.texts();
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings[0].starts_with("Leitura única falhou em " + full + ": Falha de gravação: ")) << warnings[0];
    int attempts = 0;
    for (const auto& values : log.of("attempt")) attempts += values["destination"] == full;
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(no_partials(small.path()));
}

TEST_F(Run, FanoutWithOneFolderCopiesIndividually) {
    card_file("a.txt", "a");
    BackupConfig cfg = config({destination("a").string()});
    cfg.fanout = true;
    const Json report = run(cfg);
    EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO");
    for (const auto& text : log.texts("state")) EXPECT_FALSE(text.starts_with("Leitura única")) << text;
    EXPECT_EQ(log.texts("state")[1], "Copiando e verificando: a.txt → " + (tree / "a" / "Evento").string());
}

TEST_F(Run, DeferredDestinationsLeaveNewCopiesPendingButIdenticalFilesVerified) {
    card_file("new.txt", "new");
    card_file("same.txt", "same");
    const auto a = destination("a");
    write_file(a / "Evento" / "same.txt", "same");
    BackupConfig cfg = config({a.string()});
    cfg.deferred_check = {a.string() + "/"};
    const Json report = run(cfg);
    EXPECT_EQ(report["state"], "CONCLUÍDO · CHECAGEM PENDENTE");
    const std::string root = (a / "Evento").string();
    EXPECT_EQ(report["files"][0]["destinations"][root],
              (Json{{"status", "copiado / checagem pendente"}, {"error", ""}, {"elapsed_ms", report["files"][0]["destinations"][root]["elapsed_ms"]},
                    {"verified_sha256", ""}, {"pending_check", true}}));
    EXPECT_EQ(report["files"][1]["destinations"][root]["status"], "já existia / SHA-256 conferido");
    EXPECT_EQ(report["files"][1]["destinations"][root]["pending_check"], false);
    EXPECT_EQ(report["summary"],
              (Json{{"verified_copies", 1}, {"pending_check", 1}, {"failed_copies", 0}, {"expected_copies", 2}}));
}

TEST_F(Run, DifferentFileAtTheTargetIsWrittenUnderAnAlternativeName) {
    card_file("IMG_0001.JPG", "new content");
    const auto a = destination("a");
    write_file(a / "Evento" / "IMG_0001.JPG", "old content");
    BackupConfig cfg = config({a.string()});
    cfg.rename_conflicts = true;
    const Json report = run(cfg);
    const std::string root = (a / "Evento").string();
    EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO");
    EXPECT_EQ(report["files"][0]["relative"], "IMG_0001.JPG");
    EXPECT_EQ(report["files"][0]["destinations"][root]["target"], "IMG_0001_VELDAN_2.JPG");
    EXPECT_EQ(read_file(a / "Evento" / "IMG_0001.JPG"), "old content");
    EXPECT_EQ(read_file(a / "Evento" / "IMG_0001_VELDAN_2.JPG"), "new content");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Nome já usado no destino com outro conteúdo: IMG_0001.JPG gravado "
                                                    "como IMG_0001_VELDAN_2.JPG em " + root});
}

// The run keeps its rows on disk and writes every report from them: the local JSON, CSV and HTML,
// the manifests, the journal and the finished event hold the very bytes the whole report in
// memory gives, and the report handed back holds no row.
TEST_F(Run, ReportsWrittenFromTheRowsOnDiskAreThoseOfTheWholeReport) {
    card_file("DCIM/IMG_0001.JPG", "new content");
    card_file("DCIM/ação; \"aspas\".jpg", "accents");
    card_file("b.txt", "bee");
    const auto a = destination("a");
    const auto b = destination("b");
    write_file(a / "Evento" / "DCIM" / "IMG_0001.JPG", "old content");
    BackupConfig cfg = config({a.string(), b.string()});
    cfg.rename_conflicts = true;
    cfg.deferred_check = {b.string()};
    BackupEngine engine(log.callback());
    const BackupReport kept = engine.run_report(cfg);

    EXPECT_EQ(kept.head["files"], Json::array());
    EXPECT_EQ(kept.head["inventory"], Json::array());
    EXPECT_EQ(kept.files->size(), 3U);
    EXPECT_EQ(kept.inventory->size(), 3U);
    const Json whole = kept.whole();
    EXPECT_EQ(whole["state"], "CONCLUÍDO · CHECAGEM PENDENTE");
    const auto renamed = std::find_if(whole["files"].begin(), whole["files"].end(),
                                      [](const Json& row) { return row["relative"] == "DCIM/IMG_0001.JPG"; });
    ASSERT_NE(renamed, whole["files"].end());
    EXPECT_EQ((*renamed)["destinations"][(a / "Evento").string()]["target"], "DCIM/IMG_0001_VELDAN_2.JPG");
    ASSERT_EQ(log.of("finished").size(), 1U);
    EXPECT_EQ(log.of("finished")[0]["report"], whole);

    const std::string stem = local_report_stem(whole);
    const std::vector<std::filesystem::path> written = {
        reports_dir() / (stem + ".json"), reports_dir() / (stem + ".csv"), reports_dir() / (stem + ".html"),
        a / "Evento" / "VELDAN_REPORT.json", b / "Evento" / "VELDAN_REPORT.json"};
    std::vector<std::string> streamed;
    for (const auto& path : written) streamed.push_back(read_file(path));
    const std::string journal = read_file(reports_dir() / ("operacao_" + whole["job_id"].get<std::string>() + ".jsonl"));
    const std::string last_line = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
    const Json finished_line = core::json_parse(last_line);
    EXPECT_EQ(finished_line["report"], whole);
    EXPECT_EQ(last_line, core::json_compact(finished_line) + "\n");

    BackupEngine again;
    again._persist(whole);
    for (std::size_t n = 0; n < written.size(); ++n) EXPECT_EQ(streamed[n], read_file(written[n])) << written[n];
    EXPECT_EQ(streamed[0], core::json_pretty(whole));
    for (const auto& entry : std::filesystem::directory_iterator(reports_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".linhas")) << "no row file is left behind";
    }
}

TEST_F(Run, CancelWhileCopyingToTheSecondFolderLeavesItNotProcessed) {
    card_file("a.bin", std::string(6'000'000, 'a'));
    card_file("b.bin", "b");
    const auto a = destination("a");
    const auto b = destination("b");
    BackupEngine engine(log.callback());
    // The source's hash read moves both copies; the cancel comes once the first is over and the
    // second is being written.
    bool first_over = false;
    log.on_event = [&](const std::string& kind, const Json& values) {
        if (kind == "result" && values.value("root", "") == (a / "Evento").string()) first_over = true;
        if (first_over && kind == "progress" && values.value("destination", "") == (b / "Evento").string()) {
            engine.cancel();
        }
    };
    const Json report = engine.run(config({a.string(), b.string()}));
    EXPECT_EQ(report["state"], "CANCELADO / INCOMPLETO");
    EXPECT_EQ(report["warnings"], Json::array());
    EXPECT_EQ(report["summary"], Json::object());
    EXPECT_EQ(log.texts().back(), "Backup cancelado. Arquivos de origem foram preservados.");
    const Json second = manifest(b / "Evento");
    ASSERT_EQ(second["files"].size(), 1u);
    EXPECT_EQ(second["files"][0]["destinations"][(b / "Evento").string()]["status"], "NÃO PROCESSADO");
    EXPECT_EQ(second["summary"]["unprocessed_copies"], 1);
    EXPECT_EQ(second["summary"]["expected_copies"], 2);
    EXPECT_TRUE(std::filesystem::exists(a / "Evento" / "a.bin"));
    EXPECT_FALSE(std::filesystem::exists(b / "Evento" / "a.bin"));
    EXPECT_TRUE(no_partials(b));
}

TEST_F(Run, ExfatDestinationPublishesWithoutHardLinksAndLeavesNoPartialFile) {
    testing::ExfatImage card(64ULL << 20);
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    card_file("DCIM/IMG_0001.JPG", std::string(5'000'000, 'j'));
    const Json report = run(config({card.path().string()}));
    EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO") << report.dump(2);
    EXPECT_EQ(read_file(card.path() / "Evento" / "DCIM" / "IMG_0001.JPG"), std::string(5'000'000, 'j'));
    EXPECT_TRUE(no_partials(card.path()));
}

// A file system takes names of up to 255 bytes; the copy's temporary name must fit beside
// any name the card can hold, and stay distinct for names that begin alike.
TEST_F(Run, LongestNamesAreCopiedAlongsideEachOther) {
    std::vector<std::string> names;
    for (const char* end : {"1.JPG", "2.JPG", "3.JPG"}) names.push_back(std::string(250, 'F') + end);
    // Two bytes a character: a shortened name must not end inside a character.
    std::string accented;
    while (accented.size() < 244) accented += "ção";
    names.push_back(accented + ".MOV");
    names.push_back(std::string(227, 'G'));
    for (std::size_t i = 0; i < names.size(); ++i) card_file("DCIM/" + names[i], "bytes of file " + std::to_string(i));
    for (const bool fanout : {false, true}) {
        SCOPED_TRACE(fanout ? "fan-out" : "one folder at a time");
        const auto a = destination(fanout ? "fa" : "sa");
        const auto b = destination(fanout ? "fb" : "sb");
        BackupConfig cfg = config({a.string(), b.string()});
        cfg.fanout = fanout;
        cfg.retries = 0;
        const Json report = run(cfg);
        EXPECT_EQ(report["state"], "CONCLUÍDO E VERIFICADO") << report["files"].dump(2);
        for (const auto& root : {a / "Evento", b / "Evento"}) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(read_file(root / "DCIM" / names[i]), "bytes of file " + std::to_string(i));
            }
            EXPECT_TRUE(no_partials(root));
        }
    }
}

// Holds the first `count` wait points of the staging threads until all of them are reached, so
// that the copies of that many files are staged side by side, none of them settled yet.
class StagesSideBySide : public BackupEngine {
public:
    StagesSideBySide(EventCallback callback, int count) : BackupEngine(std::move(callback)), count_(count) {}

    void checkpoint() override {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name).starts_with("VELDAN-Adiante")) {
            std::unique_lock lock(mutex_);
            if (arrived_ < count_ && ++arrived_ == count_) reached_.notify_all();
            // A bound only against a hang: the copies are released by their own arrival.
            if (!reached_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= count_; })) {
                ADD_FAILURE() << "the staged copies never met";
                arrived_ = count_;
            }
        }
        BackupEngine::checkpoint();
    }

private:
    int count_;
    int arrived_ = 0;
    std::mutex mutex_;
    std::condition_variable reached_;
};

// Names that differ only in letter case are one name on a camera card's file system. Copied
// ahead side by side, the second must still end as it does when copied alone after the first:
// under an alternative name, or refused as a conflict.
TEST_F(Run, NamesThatDifferOnlyInCaseOnAnExfatDiskEndAsWhenCopiedOneByOne) {
    testing::ExfatImage card(64ULL << 20);
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    card_file("IMG_0001.JPG", "upper-case bytes");
    card_file("img_0001.jpg", "the lower-case file's bytes");
    const auto with_suffix = [](const std::string& name) {
        return name.substr(0, name.rfind('.')) + "_VELDAN_2" + name.substr(name.rfind('.'));
    };
    for (int round = 0; round < 10; ++round) {
        for (const bool fanout : {false, true}) {
            for (const bool rename_conflicts : {true, false}) {
                SCOPED_TRACE(std::to_string(round) + (fanout ? " fan-out" : " one folder") +
                             (rename_conflicts ? " renaming" : " refusing"));
                const std::string folder =
                    "Evento" + std::to_string(round) + (fanout ? "f" : "s") + (rename_conflicts ? "r" : "c");
                // A fan-out also writes to a disk that keeps letter case, where both names are free.
                const auto plain = destination("plain");
                BackupConfig cfg = config({card.path().string(), plain.string()}, folder);
                if (!fanout) cfg.destinations.pop_back();
                cfg.fanout = fanout;
                cfg.rename_conflicts = rename_conflicts;
                cfg.retries = 2;
                cfg.expected_hashes.emplace();
                for (const char* name : {"IMG_0001.JPG", "img_0001.jpg"}) {
                    cfg.expected_hashes->set(name, core::sha256_hex(read_file(source() / name)));
                }
                log.clear();
                StagesSideBySide engine(log.callback(), 2);
                const Json report = engine.run(cfg);

                const std::filesystem::path root = card.path() / folder;
                const std::string first = report["files"][0]["relative"];
                const std::string second = report["files"][1]["relative"];
                const Json& settled = report["files"][0]["destinations"][root.string()];
                const Json& later = report["files"][1]["destinations"][root.string()];
                EXPECT_EQ(settled["status"], "copiado / SHA-256 conferido") << settled.dump();
                EXPECT_EQ(read_file(root / first), read_file(source() / first));
                if (rename_conflicts) {
                    EXPECT_EQ(later["status"], "copiado / SHA-256 conferido") << later.dump();
                    EXPECT_EQ(later.value("target", ""), with_suffix(second));
                    EXPECT_EQ(read_file(root / with_suffix(second)), read_file(source() / second));
                } else {
                    EXPECT_EQ(later["status"], "ERRO");
                    EXPECT_EQ(later["error"],
                              "CONFLITO: o destino já contém um arquivo diferente: " + (root / second).string());
                }
                EXPECT_TRUE(no_partials(root));
                // Decided once, at its turn: no second attempt, no fan-out that failed.
                std::size_t attempts = 0;
                for (const auto& attempt : log.of("attempt")) attempts += attempt["file"] == second;
                EXPECT_EQ(attempts, fanout ? 0u : 1u);
                for (const auto& text : log.texts()) EXPECT_FALSE(text.starts_with("Leitura única falhou")) << text;
                if (fanout) {
                    for (const auto& name : {first, second}) {
                        EXPECT_EQ(read_file(plain / folder / name), read_file(source() / name));
                    }
                }
            }
        }
    }
}

TEST_F(Run, UnexpectedErrorEndsAsInternalError) {
    card_file("a.txt", "a");
    log.on_event = [](const std::string& kind, const Json&) {
        if (kind == "scan") throw std::logic_error("quebrou");
    };
    const Json report = run(config({destination("a").string()}));
    EXPECT_EQ(report["state"], "ERRO INTERNO / INCOMPLETO");
    EXPECT_EQ(report["warnings"], Json{"Erro interno logic_error: quebrou"});
}

}  // namespace
}  // namespace veldan::engine
