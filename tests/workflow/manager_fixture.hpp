#pragma once
// What the manager tests share: a card folder with a few photos and a clip large enough to
// span several blocks, backup folders beside it, a data directory, and jobs built the way
// queueing stores them, so each test can run the real workers on real folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "engine/engine.hpp"
#include "support/temp_dir.hpp"
#include "workflow/job_record.hpp"
#include "workflow/manager.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow::testing {

namespace fs = std::filesystem;

// Large enough for three 4 MiB blocks: a pause or cancel lands in the middle of the file.
inline constexpr std::size_t CLIP_BYTES = 9 * 1024 * 1024;

struct JobOptions {
    std::string mode = std::string(MODE_MASTER);
    std::vector<std::string> destinations;
    std::string primary;
    std::string folder = "Evento";
    std::string strategy = std::string(STRATEGY_SINGLE);
    bool final_check = true;
};

class WorkflowTest : public ::testing::Test {
protected:
    veldan::testing::TempDir temp;

    fs::path data() const { return temp / "data"; }
    fs::path card() const { return temp / "card"; }
    std::string folder(const std::string& name) const {
        fs::create_directories(temp / name);
        return (temp / name).string();
    }

    void SetUp() override {
        veldan::testing::write_file(card() / "DCIM/IMG_0001.JPG", "primeira foto");
        veldan::testing::write_file(card() / "DCIM/IMG_0002.JPG", "segunda foto");
        veldan::testing::write_file(card() / "DCIM/clip.MP4", std::string(CLIP_BYTES, 'v'));
    }

    // A QUEUED record as queueing stores it, inventory and snapshot taken now.
    JobRecord job_for(const JobOptions& options) const {
        JobRecord job;
        job.id = core::new_id();
        job.created = job.updated = stamp();
        job.state = QUEUED;
        job.stage = std::string(STAGE_QUEUE);
        job.detail = std::string(DETAIL_QUEUED);
        auto& request = job.request;
        request.source = card().string();
        request.folder = options.folder;
        request.mode = options.mode;
        request.destinations = options.destinations;
        request.primary = options.primary;
        request.direct_strategy = options.strategy;
        request.final_check = options.final_check;
        engine::BackupEngine scanner;
        const auto scan = scanner.scan(request.source);
        std::vector<std::string> files;
        std::vector<SnapshotEntry> snapshot;
        for (const auto& file : scan.files) {
            files.push_back(file.relative);
            snapshot.push_back({file.relative, file.size, file.modified_ns});
        }
        request.files = std::move(files);
        request.source_snapshot = std::move(snapshot);
        request.directories = scan.directories;
        request.total_files = scan.files.size();
        request.total_bytes = scan.total_bytes;
        job.folder = options.folder;
        job.progress.bytes_total = scan.total_bytes;
        return job;
    }

    // Adds the job as queueing would: in the map, saved, on the card queue.
    std::string queue(WorkflowManager& manager, JobRecord job) const {
        const auto id = job.id;
        {
            std::lock_guard guard(manager.test_lock());
            manager.test_db().save(job);
            manager.test_jobs().push_back(std::make_unique<JobRecord>(std::move(job)));
        }
        manager.test_card_queue().put(id);
        return id;
    }

    static JobState state_of(WorkflowManager& manager, const std::string& id) {
        std::lock_guard guard(manager.test_lock());
        return manager.test_job(id).state;
    }

    static JobRecord record_of(WorkflowManager& manager, const std::string& id) {
        std::lock_guard guard(manager.test_lock());
        return manager.test_job(id);
    }

    // Polls until `done` holds for the job's state; a generous limit only guards against a hang.
    static JobRecord wait_until(WorkflowManager& manager, const std::string& id,
                                const std::function<bool(JobState)>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done(state_of(manager, id))) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "job " << id << " stuck in " << state_of(manager, id);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return record_of(manager, id);
    }

    static JobRecord wait_finished(WorkflowManager& manager, const std::string& id) {
        return wait_until(manager, id, [](JobState state) { return is_finished(state); });
    }

    static JobRecord wait_for(WorkflowManager& manager, const std::string& id, JobState wanted) {
        return wait_until(manager, id, [&](JobState state) { return state == wanted; });
    }
};

// Every state change and file the manager announces, in order, from any thread.
class Journal {
public:
    // Runs on the announcing thread before the entry is kept: tests act at a precise moment.
    std::function<void(const std::string& id, const core::Json& event)> on_event;

    void attach(WorkflowManager& manager) {
        manager.observe([this](const std::string& id, const core::Json& event) {
            if (on_event) on_event(id, event);
            std::lock_guard guard(mutex_);
            events_.push_back(event);
        });
    }
    std::vector<std::string> states() const {
        std::lock_guard guard(mutex_);
        std::vector<std::string> out;
        for (const auto& event : events_) {
            if (event["kind"] == "state") out.push_back(event["state"].get<std::string>());
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<core::Json> events_;
};

}  // namespace veldan::workflow::testing
