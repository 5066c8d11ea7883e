#pragma once
// A job record as the enqueue step stores it, with a primary report whose modification time
// lies beyond what a double holds exactly.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "workflow/job_record.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow::testing {

// 2^53 + 1: the first integer a double cannot hold.
inline constexpr std::int64_t BEYOND_DOUBLE_NS = 9007199254740993;

inline JobRecord sample_job(const std::string& id = "0123456789ab", const std::string& created = "2024-05-01T12:00:00+00:00") {
    JobRecord job;
    job.id = id;
    job.created = created;
    job.updated = created;
    job.state = QUEUED;
    job.stage = std::string(STAGE_QUEUE);
    job.detail = std::string(DETAIL_QUEUED);
    job.request.source = "/media/CARTÃO";
    job.request.selected = {"DCIM"};
    job.request.folder = "Casamento Ana e Rui";
    job.request.mode = std::string(MODE_MASTER);
    job.request.destinations = {"/mnt/usb"};
    job.request.primary = "/srv/backup";
    job.request.direct_strategy = std::string(STRATEGY_SINGLE);
    job.request.client = "Ana & Rui";
    job.request.operator_name = "Zé";
    job.request.files = {"DCIM/IMG_0001.CR3", "DCIM/ação.MP4"};
    job.request.directories = {"DCIM"};
    job.request.total_files = 2;
    job.request.total_bytes = 5000000000;
    job.request.source_snapshot = {{"DCIM/IMG_0001.CR3", 1000, BEYOND_DOUBLE_NS},
                                   {"DCIM/ação.MP4", 4999999000, 1714564800123456789}};
    job.request.source_volume = SourceVolumeIdentity{"E:\\", 305419896, std::nullopt};
    job.folder = "Casamento Ana e Rui";
    job.progress.bytes_total = 5000000000;
    job.progress.current_file = "DCIM/ação.MP4";
    job.progress.destinations = {{"/srv/backup/Casamento Ana e Rui", {1000, 5000000000}}};
    job.master_report = core::Json{{"app", "VELDAN Zud Iriza"},
                                   {"state", "CONCLUÍDO E VERIFICADO"},
                                   {"files", core::Json::array({core::Json{{"relative", "DCIM/IMG_0001.CR3"},
                                                                           {"size", 1000},
                                                                           {"modified_ns", BEYOND_DOUBLE_NS}}})}};
    return job;
}

}  // namespace veldan::workflow::testing
