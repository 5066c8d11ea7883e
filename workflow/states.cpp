#include "workflow/states.hpp"

#include <algorithm>
#include <ostream>

namespace veldan::workflow {

namespace {

constexpr bool in_declaration_order() {
    for (std::size_t i = 0; i < JOB_STATES.size(); ++i) {
        if (static_cast<std::size_t>(JOB_STATES[i].state) != i) return false;
    }
    return true;
}
static_assert(in_declaration_order(), "the table is read by each state's place");

const StateInfo& info_of(JobState state) { return JOB_STATES[static_cast<std::size_t>(state)]; }

}  // namespace

std::string_view state_name(JobState state) { return info_of(state).name; }

std::optional<JobState> parse_state(std::string_view name) {
    const auto* found =
        std::find_if(JOB_STATES.begin(), JOB_STATES.end(), [&](const StateInfo& info) { return info.name == name; });
    if (found == JOB_STATES.end()) return std::nullopt;
    return found->state;
}

std::ostream& operator<<(std::ostream& out, JobState state) { return out << state_name(state); }

void to_json(core::Json& json, JobState state) { json = state_name(state); }

StateGroup state_group(JobState state) { return info_of(state).group; }

bool is_active(JobState state) { return state_group(state) == StateGroup::active; }

bool is_finished(JobState state) { return state_group(state) == StateGroup::finished; }

bool keeps_busy(JobState state) {
    const auto group = state_group(state);
    return group == StateGroup::active || group == StateGroup::waiting;
}

bool is_finished(std::string_view name) {
    const auto state = parse_state(name);
    return state && is_finished(*state);
}

bool keeps_busy(std::string_view name) {
    const auto state = parse_state(name);
    return state && keeps_busy(*state);
}

bool is_stage(std::string_view stage) { return std::find(STAGES.begin(), STAGES.end(), stage) != STAGES.end(); }

}  // namespace veldan::workflow
