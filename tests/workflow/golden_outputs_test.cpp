// Pins what whole jobs leave behind, run by the real workers on real folders: a master job that
// fans out and is checked, a direct job to two folders at once whose check waits for the operator,
// a job whose copy fails and a job cancelled as it starts. Any change of a written file, a stored
// row, a view or a message shows here as a difference from the files under golden/.
// VELDAN_UPDATE_GOLDEN=1 writes them anew, for a change that means to alter an output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "golden_capture.hpp"
#include "manager_fixture.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow::testing {
namespace {

using core::Json;
using veldan::testing::EnvVar;
using veldan::testing::write_file;

bool have_pdftotext() { return std::system("command -v pdftotext >/dev/null 2>&1") == 0; }

class GoldenOutputs : public WorkflowTest {
protected:
    void SetUp() override {
        WorkflowTest::SetUp();
        // The card's times are part of every report: fixed, they read the same in every run.
        const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1714564800)));
        for (const auto& relative : veldan::testing::list_tree(card())) {
            fs::last_write_time(card() / relative, when);
        }
        fs::create_directories(resources_.path());
        manager = std::make_unique<WorkflowManager>(data());
        journal.attach(*manager);
    }
    void TearDown() override { manager->shutdown(); }

    void expect_outputs(const std::string& id, const std::string& name) {
        manager->manifests(id);
        expect_golden(capture_job(*manager, id, temp.path(), card()), fs::path(VELDAN_WORKFLOW_GOLDEN) / name);
    }

    veldan::testing::TempDir resources_;
    EnvVar resources_env_{"VELDAN_RESOURCES", resources_.path().string()};
    // The engines' own reports (JSON, CSV, HTML) land in the captured tree.
    EnvVar appdata_env_{"LOCALAPPDATA", (temp / "appdata").string()};
    std::unique_ptr<WorkflowManager> manager;
    Journal journal;
};

TEST_F(GoldenOutputs, MasterJobFannedOutAndChecked) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    const auto id = queue(*manager, job_for({.destinations = {folder("b")}, .primary = folder("principal")}));
    ASSERT_EQ(wait_finished(*manager, id).state, VERIFIED);
    manager->shutdown();
    expect_outputs(id, "principal_verificado");
}

TEST_F(GoldenOutputs, ParallelDirectJobCheckedOnRequest) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    const auto id = queue(*manager, job_for({.mode = std::string(MODE_DIRECT),
                                             .destinations = {folder("b"), folder("c")},
                                             .strategy = std::string(STRATEGY_PARALLEL),
                                             .final_check = false}));
    ASSERT_EQ(wait_finished(*manager, id).state, COPIED);
    expect_outputs(id, "paralelo_copiado");
    ASSERT_EQ(manager->check_now(id), (Json{{"ok", true}}));
    ASSERT_EQ(wait_finished(*manager, id).state, VERIFIED);
    manager->shutdown();
    expect_outputs(id, "paralelo_checado");
}

TEST_F(GoldenOutputs, MasterJobWhosePrimaryCopyFails) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    const auto primary = folder("principal");
    write_file(fs::path(primary) / "Evento/DCIM/IMG_0001.JPG", "outra foto");
    const auto id = queue(*manager, job_for({.destinations = {folder("b")}, .primary = primary}));
    ASSERT_EQ(wait_finished(*manager, id).state, ERROR);
    manager->shutdown();
    expect_outputs(id, "principal_falhou");
}

TEST_F(GoldenOutputs, DirectJobCancelledAsItsFirstFileStarts) {
    if (!have_pdftotext()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    std::atomic<bool> cancelled{false};
    journal.on_event = [&](const std::string& id, const Json& event) {
        if (event["kind"] == "file" && !cancelled.exchange(true)) manager->cancel(id);
    };
    const auto id = queue(*manager, job_for({.mode = std::string(MODE_DIRECT),
                                             .destinations = {folder("b"), folder("c")},
                                             .strategy = std::string(STRATEGY_QUEUE)}));
    ASSERT_EQ(wait_finished(*manager, id).state, CANCELLED);
    manager->shutdown();
    expect_outputs(id, "direta_cancelada");
}

}  // namespace
}  // namespace veldan::workflow::testing
