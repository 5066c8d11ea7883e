/*
 * Turns a stored job into the history settings its engine runs receive.
 */
#include "workflow/job_history.hpp"

namespace veldan::workflow {

engine::HistoryOptions history_options(const JobRecord& job) {
    engine::HistoryOptions options;
    options.format = engine::history_format_choice(job.request.mhl);
    options.author = job.request.operator_name;
    for (const std::string& part : {job.request.client, job.folder}) {
        // Client "C1" and folder "F1" give "C1 / F1"; an empty one leaves no separator.
        if (part.empty()) continue;
        if (!options.location.empty()) options.location += " / ";
        options.location += part;
    }
    return options;
}

}  // namespace veldan::workflow
