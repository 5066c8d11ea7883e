#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "reports/job_report_fixture.hpp"
#include "reports/pdf_report.hpp"
#include "sample_job.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using veldan::testing::EnvVar;
using veldan::testing::read_file;
using veldan::testing::TempDir;
using veldan::testing::write_file;

constexpr const char* JOB_ID = "0123456789ab";
const std::string PDF_NAME = "VELDAN_RELATORIO_0123456789ab.pdf";

std::string page_one(const fs::path& pdf) {
    std::string out;
    FILE* pipe = ::popen(("pdftotext -layout -enc UTF-8 -l 1 '" + pdf.string() + "' - 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

bool have_pdftotext() { return std::system("command -v pdftotext >/dev/null 2>&1") == 0; }

Json verified_copy() {
    return {{"status", "copiado / SHA-256 conferido"}, {"error", ""}, {"elapsed_ms", 4},
            {"verified_sha256", std::string(64, 'a')}, {"pending_check", false}};
}

Json engine_report(const std::vector<std::string>& prepared) {
    Json destinations = Json::object();
    for (const std::string& root : prepared) destinations[root] = verified_copy();
    return {{"app", "VELDAN Zud Iriza"},
            {"format_version", 1},
            {"started_at", "2025-01-05T17:07:00+00:00"},
            {"finished_at", "2025-01-05T17:30:00+00:00"},
            {"state", "CONCLUÍDO E VERIFICADO"},
            {"prepared_destinations", prepared},
            {"files", Json::array({Json{{"relative", "DCIM/IMG_0001.CR3"},
                                        {"size", 1000},
                                        {"sha256", std::string(64, 'a')},
                                        {"destinations", destinations}}})}};
}

class JobPdfs : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_unique<WorkflowManager>(dir_ / "dados", /*start_workers=*/false);
        fs::create_directories(primary_);
        fs::create_directories(copy_);
    }

    // A finished master job of one file whose primary folder and one copy exist and whose
    // other copy lies on a drive that is gone.
    JobRecord& add_job(JobState state = COPIED) {
        auto job = std::make_unique<JobRecord>(testing::sample_job(JOB_ID));
        job->state = state;
        job->folder = job->request.folder = "Evento";
        job->request.primary = primary_.parent_path().string();
        job->request.destinations = {gone_.parent_path().string(), copy_.parent_path().string()};
        job->request.files = {"DCIM/IMG_0001.CR3"};
        job->request.source_snapshot = std::vector<SnapshotEntry>(1);
        job->request.total_files = 1;
        job->master_report = engine_report({primary_.string()});
        job->distribution_report = engine_report({gone_.string(), copy_.string()});
        manager_->test_jobs().push_back(std::move(job));
        return *manager_->test_jobs().back();
    }

    std::vector<OperationEvent> events(const std::string& level) const { return manager_->test_db().events(JOB_ID, 100, level); }

    fs::path local() const { return dir_ / "dados" / "relatorios_pdf" / PDF_NAME; }

    TempDir dir_;
    TempDir resources_;
    EnvVar resources_env_{"VELDAN_RESOURCES", resources_.path().string()};
    const fs::path primary_ = dir_ / "a_principal" / "Evento";
    const fs::path copy_ = dir_ / "b_copia" / "Evento";
    const fs::path gone_ = dir_ / "c_desconectado" / "Evento";
    std::unique_ptr<WorkflowManager> manager_;
};

TEST_F(JobPdfs, LocalCopyAndOneInEveryReachableBackupFolder) {
    add_job();
    const std::vector<std::string> paths = manager_->write_pdf_reports(JOB_ID);

    const std::vector<std::string> expected = {local().string(), (primary_ / PDF_NAME).string(),
                                               (copy_ / PDF_NAME).string()};
    EXPECT_EQ(paths, expected);
    const std::string bytes = read_file(local());
    EXPECT_EQ(bytes.substr(0, 8), "%PDF-1.4");
    EXPECT_EQ(read_file(primary_ / PDF_NAME), bytes);
    EXPECT_EQ(read_file(copy_ / PDF_NAME), bytes);
    // The missing drive is skipped without a word, and nothing is created on its behalf.
    EXPECT_FALSE(fs::exists(gone_.parent_path()));

    EXPECT_TRUE(events("AVISO").empty());
    const std::vector<OperationEvent> info = events("INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "Relatório PDF gerado (3 cópias).");
    EXPECT_EQ(info[0].payload, (Json{{"paths", expected}}));
    EXPECT_EQ(manager_->pdf_reports(JOB_ID), expected);
}

TEST_F(JobPdfs, ReportShowsTheStateTheJobIsAboutToReceive) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    JobRecord& job = add_job(FINAL_CHECK);
    manager_->write_pdf_reports(JOB_ID, Json{{"state", "VERIFIED"}, {"stage", "Concluído"}, {"detail", "ok"}});
    const std::string text = page_one(local());
    EXPECT_NE(text.find("TODAS AS CÓPIAS VERIFICADAS POR SHA-256"), std::string::npos) << text;
    EXPECT_NE(text.find("estado: Verificado"), std::string::npos) << text;
    EXPECT_NE(text.find("VELDAN Zud Iriza Em validação · versão pendente · gerado em"), std::string::npos) << text;
    // Only the report sees the new state; storing it is the caller's business.
    EXPECT_EQ(job.state, FINAL_CHECK);

    // Without the final state the report shows the current one: a check still under way.
    manager_->write_pdf_reports(JOB_ID);
    EXPECT_NE(page_one(local()).find("TRABALHO EM ANDAMENTO · RELATÓRIO PARCIAL"), std::string::npos);
}

TEST_F(JobPdfs, FooterCarriesTheReleaseOrNothingWhenTheRecordIsBroken) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    add_job();
    write_file(resources_.path() / "release.json", R"({"version": "0.11.2", "build": 7})");
    manager_->write_pdf_reports(JOB_ID);
    EXPECT_NE(page_one(local()).find("VELDAN Zud Iriza v0.11.2 (build 0007) · gerado em"), std::string::npos);

    write_file(resources_.path() / "release.json", R"({"version": "0.11.2"})");
    EXPECT_EQ(manager_->write_pdf_reports(JOB_ID).size(), 3u);
    EXPECT_NE(page_one(local()).find("VELDAN Zud Iriza · gerado em"), std::string::npos);
    EXPECT_TRUE(events("AVISO").empty());
}

TEST_F(JobPdfs, AnEarlierReportOfTheJobIsReplaced) {
    add_job();
    write_file(copy_ / PDF_NAME, "relatório antigo");
    write_file(copy_ / "VELDAN_RELATORIO_ffffffffffff.pdf", "outro trabalho");
    manager_->write_pdf_reports(JOB_ID);
    EXPECT_EQ(read_file(copy_ / PDF_NAME), read_file(local()));
    EXPECT_EQ(read_file(copy_ / "VELDAN_RELATORIO_ffffffffffff.pdf"), "outro trabalho");
}

TEST_F(JobPdfs, ALinkAtTheReportNameIsReplacedNotWrittenThrough) {
    add_job();
    const fs::path elsewhere = copy_.parent_path() / "cartao_foto.jpg";
    write_file(elsewhere, "foto do cartão");
    fs::create_symlink(elsewhere, copy_ / PDF_NAME);
    manager_->write_pdf_reports(JOB_ID);
    EXPECT_EQ(read_file(elsewhere), "foto do cartão");
    EXPECT_FALSE(fs::is_symlink(copy_ / PDF_NAME));
    EXPECT_EQ(read_file(copy_ / PDF_NAME), read_file(local()));
}

TEST_F(JobPdfs, OneUnwritableBackupFolderDoesNotStopTheOthers) {
    add_job();
    // A folder where the report's name should go: writing the copy there fails.
    fs::create_directories(primary_ / PDF_NAME);
    const std::vector<std::string> paths = manager_->write_pdf_reports(JOB_ID);
    EXPECT_EQ(paths, (std::vector<std::string>{local().string(), (copy_ / PDF_NAME).string()}));
    EXPECT_EQ(manager_->pdf_reports(JOB_ID), paths);

    const std::vector<OperationEvent> warnings = events("AVISO");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message.rfind("Relatório PDF não foi salvo em " + primary_.string() + ": ", 0), 0u)
        << warnings[0].message;
    const std::vector<OperationEvent> info = events("INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "Relatório PDF gerado (2 cópias).");
}

TEST_F(JobPdfs, FailureOfTheLocalCopyBecomesAWarning) {
    add_job();
    // A file where the reports folder should be.
    write_file(dir_ / "dados" / "relatorios_pdf", "");
    EXPECT_TRUE(manager_->write_pdf_reports(JOB_ID).empty());
    EXPECT_TRUE(manager_->pdf_reports(JOB_ID).empty());
    EXPECT_FALSE(fs::exists(primary_ / PDF_NAME));

    const std::vector<OperationEvent> warnings = events("AVISO");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message.rfind("Relatório PDF não gerado: OSError: ", 0), 0u) << warnings[0].message;
    EXPECT_TRUE(events("INFO").empty());
}

// `count` rows of one file each, verified in `root`; the first stored under `renamed_as` when
// given, the last failed when `last_failed`.
Json rows(int count, const std::string& root, const std::string& renamed_as = "", bool last_failed = false) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) {
        Json outcome = verified_copy();
        if (i == 0 && !renamed_as.empty()) outcome["target"] = renamed_as;
        if (i == count - 1 && last_failed) {
            outcome = {{"status", "ERRO"}, {"error", "Disco cheio"}, {"verified_sha256", ""}, {"pending_check", false}};
        }
        out.push_back({{"relative", "DCIM/IMG_" + std::to_string(1000 + i) + ".CR3"},
                       {"size", 1000 + i},
                       {"sha256", std::string(64, 'a')},
                       {"destinations", {{root, outcome}}}});
    }
    return out;
}

Json with_rows(Json report, Json files) {
    report["files"] = std::move(files);
    return report;
}

TEST_F(JobPdfs, StoredSectionsGiveTheFileOfTheWholeReportDocument) {
    // Enough rows for a section to wait on disk and the file list to run over several pages.
    constexpr int FILES = 400;
    const std::string renamed = "DCIM/IMG_1000_1.CR3";

    // A master job: its primary copy stored one file under a conflict name, and the distribution,
    // which found that file under the name, failed one copy. The distribution section is read
    // back from the text the database keeps.
    auto master = std::make_unique<JobRecord>(testing::sample_job("aaaaaaaaaaaa"));
    master->state = DISTRIBUTION_ERROR;
    master->master_report = with_rows(engine_report({primary_.string()}), rows(FILES, primary_.string(), renamed));
    Json distributed = with_rows(engine_report({copy_.string()}), rows(FILES, copy_.string(), "", true));
    distributed["files"][0]["relative"] = renamed;
    master->distribution_report = StoredReport::from_text(core::json_compact(distributed));

    // A direct job whose set has an empty place between the reports of its two folders.
    auto direct = std::make_unique<JobRecord>(testing::sample_job("bbbbbbbbbbbb"));
    direct->state = ERROR;
    direct->request.mode = "direct";
    const Json set = {{"state", "CONCLUÍDO COM ERROS"},
                      {"reports", Json::array({with_rows(engine_report({primary_.string()}),
                                                         rows(FILES, primary_.string(), renamed)),
                                               nullptr,
                                               with_rows(engine_report({copy_.string()}),
                                                         rows(FILES, copy_.string(), "", true))})}};
    direct->master_report = StoredReport::from_text(core::json_compact(set));
    manager_->test_jobs().push_back(std::move(master));
    manager_->test_jobs().push_back(std::move(direct));

    for (const std::string id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
        SCOPED_TRACE(id);
        const auto [streamed, whole] = reports::testing::made_together(
            [&] { return manager_->pdf_bytes(id, "v3"); },
            [&] { return reports::job_pdf_bytes(manager_->report(id), "v3", manager_->pdf_plan(id)); });
        EXPECT_EQ(streamed.substr(0, 8), "%PDF-1.4");
        EXPECT_EQ(streamed, whole);
    }
}

TEST_F(JobPdfs, UnknownJobIsReportedNotThrown) {
    std::vector<std::string> paths;
    EXPECT_NO_THROW(paths = manager_->write_pdf_reports("ffffffffffff"));
    EXPECT_TRUE(paths.empty());
    const std::vector<OperationEvent> warnings = manager_->test_db().events("ffffffffffff", 100, "AVISO");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Relatório PDF não gerado: UnknownJob: 'ffffffffffff'");
}

}  // namespace
}  // namespace veldan::workflow
