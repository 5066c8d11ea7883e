#include <gtest/gtest.h>

#include "core/json.hpp"
#include "workflow/job_record.hpp"
#include "workflow/sample_job.hpp"

namespace veldan::workflow {
namespace {

using core::Json;
using testing::sample_job;

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

TEST(JobRecordJsonTest, MembersComeInTheirOrderAndMemoryOnlyOnesStayOut) {
    auto job = sample_job();
    job.previous_state = INGESTING;
    job.recheck = true;
    const Json json = job;
    EXPECT_EQ(keys(json), (std::vector<std::string>{"id", "created", "updated", "state", "stage", "detail", "request",
                                                    "folder", "progress", "master_report", "distribution_report"}));
    EXPECT_EQ(keys(json["request"]),
              (std::vector<std::string>{"source", "selected", "folder", "mode", "destinations", "primary",
                                        "direct_strategy", "final_check", "include_root_folder", "client", "operator",
                                        "files", "directories", "total_files", "total_bytes", "rename_conflicts",
                                        "source_snapshot", "source_volume", "mhl"}));
    EXPECT_EQ(core::json_compact(json["progress"]),
              "{\"stage_percent\": 0.0, \"bytes_done\": 0, \"bytes_total\": 5000000000, \"destinations\": "
              "{\"/srv/backup/Casamento Ana e Rui\": {\"done\": 1000, \"total\": 5000000000}}, \"current_file\": "
              "\"DCIM/ação.MP4\", \"speed_bps\": 0}");
    EXPECT_EQ(core::json_compact(json["request"]["source_snapshot"][0]),
              "{\"relative\": \"DCIM/IMG_0001.CR3\", \"size\": 1000, \"mtime_ns\": 9007199254740993}");
    EXPECT_EQ(core::json_compact(json["request"]["source_volume"]), "{\"root\": \"E:\\\\\", \"serial\": 305419896, \"disk\": null}");
    EXPECT_EQ(json["distribution_report"], Json::object());
}

TEST(JobRecordJsonTest, RoundTripKeepsEveryStoredMember) {
    auto job = sample_job();
    job.progress.destinations.push_back({"/mnt/usb/Casamento Ana e Rui", {0, 5000000000}});
    job.progress.stage_percent = 12.3;
    const auto back = Json(job).get<JobRecord>();
    EXPECT_EQ(back, job);
    EXPECT_EQ(back.master_report.whole().at("files")[0]["modified_ns"].get<std::int64_t>(), testing::BEYOND_DOUBLE_NS);

    // A source on no listed volume is an empty object, and comes back as none.
    job.request.source_volume.reset();
    EXPECT_EQ(Json(job)["request"]["source_volume"], Json::object());
    EXPECT_EQ(Json(job).get<JobRecord>(), job);
}

TEST(JobRecordJsonTest, NullReportsBecomeEmptyObjects) {
    auto job = sample_job();
    job.master_report = core::Json(nullptr);
    const Json json = job;
    EXPECT_EQ(json["master_report"], Json::object());
    Json stored = json;
    stored["distribution_report"] = nullptr;
    EXPECT_EQ(stored.get<JobRecord>().distribution_report, Json::object());
}

TEST(JobRecordJsonTest, AMissingOrMistypedMemberDoesNotDecode) {
    const Json good = sample_job();
    for (const auto* path : {"/state", "/request/operator", "/request/source_volume/serial", "/progress/speed_bps"}) {
        SCOPED_TRACE(path);
        Json bad = good;
        const Json::json_pointer pointer(path);
        bad[pointer.parent_pointer()].erase(pointer.back());
        EXPECT_THROW(bad.get<JobRecord>(), Json::exception);
    }
    Json mistyped = good;
    mistyped["request"]["total_bytes"] = "5000000000";
    EXPECT_THROW(mistyped.get<JobRecord>(), Json::exception);
}

TEST(JobRecordJsonTest, AJobStoredBeforeTheHistoryFormatCouldBeChosenGetsTheDefault) {
    auto job = sample_job();
    job.request.mhl = "md5";
    Json stored = job;
    EXPECT_EQ(stored.get<JobRecord>().request.mhl, "md5");
    stored["request"].erase("mhl");
    EXPECT_EQ(stored.get<JobRecord>().request.mhl, "xxh128");
}

}  // namespace
}  // namespace veldan::workflow
