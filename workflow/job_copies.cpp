/*
 * Builds the list of a job's copies from its request, then adds the folders that only the status
 * names.
 */
#include "workflow/job_copies.hpp"

#include <algorithm>
#include <filesystem>

#include "core/fs.hpp"
#include "engine/config.hpp"

namespace veldan::workflow {

std::string backup_folder(const std::string& destination, const std::string& folder) {
    return core::fs::native(engine::backup_folder(destination, folder));
}

std::vector<JobCopy> job_copies(const JobRecord& job, const core::Json& status) {
    std::vector<JobCopy> copies;
    if (job.request.mode == MODE_MASTER) {
        copies.push_back({job.request.primary, backup_folder(job.request.primary, job.folder), true});
    }
    for (const auto& destination : job.request.destinations) {
        copies.push_back({destination, backup_folder(destination, job.folder), false});
    }
    for (const auto& [folder, _] : status.items()) {
        // Compared as exact text, so a different spelling of one path counts as another copy. An
        // added folder serves as its own root, no destination being known for it.
        const bool known = std::any_of(copies.begin(), copies.end(), [&](const JobCopy& c) { return c.folder == folder; });
        if (!known) copies.push_back({folder, folder, false});
    }
    return copies;
}

}  // namespace veldan::workflow
