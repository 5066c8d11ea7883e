#pragma once
// The copies a job makes, in one order everywhere: the primary folder first, then the
// destinations as chosen. Each names the backup folder its status and progress are kept
// under, as the engine names it.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workflow/job_record.hpp"

namespace veldan::workflow {

struct JobCopy {
    std::string root;    // the destination as queueing resolved it
    std::string folder;  // its backup folder
    bool primary = false;
};

// The destination joined with the event folder, or the destination itself without one.
std::string backup_folder(const std::string& destination, const std::string& folder);

// Every copy of `job`; a backup folder that `status` (the view's destination status) names and
// that matches no chosen destination is listed after them, never hidden.
std::vector<JobCopy> job_copies(const JobRecord& job, const core::Json& status);

}  // namespace veldan::workflow
