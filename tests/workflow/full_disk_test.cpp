// The workflow database on a disk that fills up: a state change that cannot be stored leaves
// the job as it was, in memory as on disk, and the failure names the file and the full disk.
#include <gtest/gtest.h>

#include <fstream>

#include "manager_fixture.hpp"
#include "sample_job.hpp"
#include "support/mounts.hpp"
#include "workflow/manager.hpp"

namespace veldan::workflow::testing {
namespace {

namespace fs = std::filesystem;

// Takes every free byte of the disk that holds `path`.
void fill(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.clear();
    for (char byte = 'x'; out.put(byte) && out.flush();) {
    }
}

void expect_full_disk_message(const std::string& message, const fs::path& database) {
    EXPECT_NE(message.find("Disco cheio"), std::string::npos) << message;
    EXPECT_NE(message.find(database.string()), std::string::npos) << message;
}

TEST(FullDisk, AStateChangeThatCannotBeStoredChangesNothing) {
    veldan::testing::TmpfsMount disk(8 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const auto data = disk.path() / "data";
    {
        Journal journal;
        WorkflowManager manager(data, false);
        auto job = sample_job();
        // Large enough that storing it again needs room the database file does not have yet.
        core::Json report = job.master_report.whole();
        report["observacao"] = std::string(1 << 20, 'r');
        job.master_report = std::move(report);
        manager.test_db().save(job);
        {
            std::lock_guard guard(manager.test_lock());
            manager.test_jobs().push_back(std::make_unique<JobRecord>(job));
        }
        fill(disk.path() / "enchimento");
        journal.attach(manager);

        try {
            manager.cancel(job.id);
            ADD_FAILURE() << "the change was not stored and must not pass for done";
        } catch (const std::exception& error) {
            expect_full_disk_message(error.what(), manager.test_db().path());
            expect_full_disk_message(manager.storage_failure(), manager.test_db().path());
        }
        EXPECT_EQ(manager.job(job.id)["state"], QUEUED);
        EXPECT_EQ(manager.test_db().load().front().state, QUEUED);

        fs::remove(disk.path() / "enchimento");
        EXPECT_EQ(manager.cancel(job.id)["ok"], true);
        EXPECT_EQ(manager.job(job.id)["state"], CANCELLED);
        EXPECT_EQ(manager.test_db().load().front().state, CANCELLED);
        EXPECT_EQ(journal.states(), std::vector<std::string>{"CANCELLED"}) << "only the stored change is announced";
    }
}

TEST(FullDisk, AStartOnAFullDiskSaysSo) {
    veldan::testing::TmpfsMount disk(8 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const auto data = disk.path() / "data";
    {
        WorkflowDB db(data);
        auto job = sample_job();
        job.state = INGESTING;
        db.save(job);
    }
    fill(disk.path() / "enchimento");
    try {
        WorkflowManager manager(data, false);
        ADD_FAILURE() << "the interrupted job could not be stored as such";
    } catch (const std::exception& error) {
        expect_full_disk_message(error.what(), data / DATABASE_NAME);
    }
    fs::remove(disk.path() / "enchimento");
    WorkflowManager manager(data, false);
    EXPECT_EQ(manager.test_db().load().front().state, INTERRUPTED);
}

}  // namespace
}  // namespace veldan::workflow::testing
