#include "workflow/states.hpp"

#include <algorithm>

namespace veldan::workflow {

std::optional<StateGroup> state_group(std::string_view state) {
    const auto* found = std::find_if(JOB_STATES.begin(), JOB_STATES.end(),
                                     [&](const StateInfo& info) { return info.state == state; });
    if (found == JOB_STATES.end()) return std::nullopt;
    return found->group;
}

bool is_active(std::string_view state) { return state_group(state) == StateGroup::active; }

bool is_finished(std::string_view state) { return state_group(state) == StateGroup::finished; }

bool keeps_busy(std::string_view state) {
    const auto group = state_group(state);
    return group == StateGroup::active || group == StateGroup::waiting;
}

bool is_stage(std::string_view stage) { return std::find(STAGES.begin(), STAGES.end(), stage) != STAGES.end(); }

}  // namespace veldan::workflow
