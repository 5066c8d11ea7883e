#include "workflow/work_ahead.hpp"

#include <algorithm>
#include <vector>

#include "workflow/states.hpp"

namespace veldan::workflow {

namespace {

// A phase still to run: the bytes of its copies and the passes one of those bytes costs.
struct Phase {
    double bytes = 0;
    double passes = 1;
};

// The card's copy in direct mode: one hash read of the card and a read-back of the first
// copy, with the writes made from one read of the card for every destination or one read each.
double direct_passes(const JobRecord& job) {
    const double copies = static_cast<double>(std::max<std::size_t>(1, job.request.destinations.size()));
    const double writes = job.request.direct_strategy == STRATEGY_SINGLE ? 1 : copies;
    return (1 + writes + 1) / copies;
}

}  // namespace

std::uint64_t work_after_phase(const JobRecord& job) {
    const double card = static_cast<double>(job.request.total_bytes);
    const double destinations = static_cast<double>(job.request.destinations.size());
    const bool check = job.request.final_check;
    double current = 0;
    std::vector<Phase> later;
    if (job.stage == STAGE_PRIMARY) {
        current = 3;
        later.push_back({card * destinations, 1});
        if (check) later.push_back({card * destinations, 1});
    } else if (job.stage == STAGE_DIRECT) {
        current = direct_passes(job);
        if (check && destinations > 1) later.push_back({card * (destinations - 1), 1});
    } else if (job.stage == STAGE_DISTRIBUTION) {
        current = 1;
        if (check) later.push_back({card * destinations, 1});
    } else {
        return 0;
    }
    if (!is_active(job.state)) return 0;
    double ahead = 0;
    for (const Phase& phase : later) ahead += phase.bytes * phase.passes / current;
    return static_cast<std::uint64_t>(ahead);
}

}  // namespace veldan::workflow
