#pragma once
// The workflow's vocabulary: the job states and their groups, the stages and the event levels.
// States are values here and upper-case identifiers only where they are stored or handed to the
// page; stages and levels are interface texts and are shown as they are.
#include <array>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace veldan::workflow {

// A job's state. Stored and handed to the page as the upper-case name state_name() gives;
// read back from those texts only by parse_state().
enum class JobState {
    queued,
    ingesting,
    direct_copy,
    master_verified,
    pending_distribution,
    distributing,
    pending_check,
    final_check,
    paused,
    verified,
    copied,
    error,
    distribution_error,
    check_error,
    cancelled,
    interrupted,
};

inline constexpr JobState QUEUED = JobState::queued;
inline constexpr JobState INGESTING = JobState::ingesting;
inline constexpr JobState DIRECT_COPY = JobState::direct_copy;
inline constexpr JobState MASTER_VERIFIED = JobState::master_verified;
inline constexpr JobState PENDING_DISTRIBUTION = JobState::pending_distribution;
inline constexpr JobState DISTRIBUTING = JobState::distributing;
inline constexpr JobState PENDING_CHECK = JobState::pending_check;
inline constexpr JobState FINAL_CHECK = JobState::final_check;
inline constexpr JobState PAUSED = JobState::paused;
inline constexpr JobState VERIFIED = JobState::verified;
inline constexpr JobState COPIED = JobState::copied;
inline constexpr JobState ERROR = JobState::error;
inline constexpr JobState DISTRIBUTION_ERROR = JobState::distribution_error;
inline constexpr JobState CHECK_ERROR = JobState::check_error;
inline constexpr JobState CANCELLED = JobState::cancelled;
inline constexpr JobState INTERRUPTED = JobState::interrupted;

// MASTER_VERIFIED and INTERRUPTED belong to no group: the first is left at once, the second
// waits for the operator without keeping the manager busy.
enum class StateGroup { waiting, active, finished, none };

struct StateInfo {
    JobState state;
    std::string_view name;
    StateGroup group;
};

inline constexpr std::array<StateInfo, 16> JOB_STATES = {{
    {QUEUED, "QUEUED", StateGroup::waiting},
    {INGESTING, "INGESTING", StateGroup::active},
    {DIRECT_COPY, "DIRECT_COPY", StateGroup::active},
    {MASTER_VERIFIED, "MASTER_VERIFIED", StateGroup::none},
    {PENDING_DISTRIBUTION, "PENDING_DISTRIBUTION", StateGroup::waiting},
    {DISTRIBUTING, "DISTRIBUTING", StateGroup::active},
    {PENDING_CHECK, "PENDING_CHECK", StateGroup::waiting},
    {FINAL_CHECK, "FINAL_CHECK", StateGroup::active},
    {PAUSED, "PAUSED", StateGroup::active},
    {VERIFIED, "VERIFIED", StateGroup::finished},
    {COPIED, "COPIED", StateGroup::finished},
    {ERROR, "ERROR", StateGroup::finished},
    {DISTRIBUTION_ERROR, "DISTRIBUTION_ERROR", StateGroup::finished},
    {CHECK_ERROR, "CHECK_ERROR", StateGroup::finished},
    {CANCELLED, "CANCELLED", StateGroup::finished},
    {INTERRUPTED, "INTERRUPTED", StateGroup::none},
}};

inline constexpr std::array<JobState, 5> ACTIVE_STATES = {INGESTING, DIRECT_COPY, DISTRIBUTING, FINAL_CHECK, PAUSED};
inline constexpr std::array<JobState, 6> FINISHED_STATES = {VERIFIED, COPIED, ERROR, DISTRIBUTION_ERROR,
                                                            CHECK_ERROR, CANCELLED};
inline constexpr std::array<JobState, 3> WAITING_STATES = {QUEUED, PENDING_DISTRIBUTION, PENDING_CHECK};

std::string_view state_name(JobState state);
// Nothing for a text that is not one of the 16 state names.
std::optional<JobState> parse_state(std::string_view name);
// For test failures and logs: the state's name.
std::ostream& operator<<(std::ostream& out, JobState state);
// A state in a JSON document is its name, never its number.
void to_json(core::Json& json, JobState state);

StateGroup state_group(JobState state);
bool is_active(JobState state);
bool is_finished(JobState state);
// A job in an active or a waiting state keeps the manager busy.
bool keeps_busy(JobState state);
// The same for a state as the page and the database spell it; false for any other text.
bool is_finished(std::string_view name);
bool keeps_busy(std::string_view name);

inline constexpr std::string_view STAGE_QUEUE = "fila";
inline constexpr std::string_view STAGE_PRIMARY = "principal";
inline constexpr std::string_view STAGE_DIRECT = "direta";
inline constexpr std::string_view STAGE_DISTRIBUTION = "distribuição";
inline constexpr std::string_view STAGE_CHECK = "checagem";
inline constexpr std::string_view STAGE_DONE = "concluído";
inline constexpr std::string_view STAGE_FAILURE = "falha";
inline constexpr std::string_view STAGE_SOURCE = "origem";
inline constexpr std::string_view STAGE_CANCELLED = "cancelado";

inline constexpr std::array<std::string_view, 9> STAGES = {STAGE_QUEUE, STAGE_PRIMARY, STAGE_DIRECT,
                                                           STAGE_DISTRIBUTION, STAGE_CHECK, STAGE_DONE,
                                                           STAGE_FAILURE, STAGE_SOURCE, STAGE_CANCELLED};

bool is_stage(std::string_view stage);

inline constexpr std::string_view LEVEL_INFO = "INFO";
inline constexpr std::string_view LEVEL_WARNING = "AVISO";
inline constexpr std::string_view LEVEL_ERROR = "ERRO";
inline constexpr std::string_view LEVEL_HASH = "HASH";

inline constexpr std::array<std::string_view, 4> EVENT_LEVELS = {LEVEL_INFO, LEVEL_WARNING, LEVEL_ERROR, LEVEL_HASH};

// The phase of an engine run: the prefix of its stored events, and what its earlier runs are
// looked up by.
inline constexpr std::string_view PHASE_PRIMARY = "PRINCIPAL";
inline constexpr std::string_view PHASE_DIRECT = "DIRETA";
inline constexpr std::string_view PHASE_DISTRIBUTION = "DISTRIBUIÇÃO";

// The page's filter word for "every level"; an empty filter means the same.
inline constexpr std::string_view ALL_LEVELS = "todos";

}  // namespace veldan::workflow
