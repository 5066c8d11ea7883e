#pragma once
// The workflow's vocabulary: the job states and their groups, the stages and the event levels.
// States are stored and handed to the page as these upper-case identifiers; stages and levels
// are interface texts and are shown as they are.
#include <array>
#include <optional>
#include <string_view>

namespace veldan::workflow {

inline constexpr std::string_view QUEUED = "QUEUED";
inline constexpr std::string_view INGESTING = "INGESTING";
inline constexpr std::string_view DIRECT_COPY = "DIRECT_COPY";
inline constexpr std::string_view MASTER_VERIFIED = "MASTER_VERIFIED";
inline constexpr std::string_view PENDING_DISTRIBUTION = "PENDING_DISTRIBUTION";
inline constexpr std::string_view DISTRIBUTING = "DISTRIBUTING";
inline constexpr std::string_view PENDING_CHECK = "PENDING_CHECK";
inline constexpr std::string_view FINAL_CHECK = "FINAL_CHECK";
inline constexpr std::string_view PAUSED = "PAUSED";
inline constexpr std::string_view VERIFIED = "VERIFIED";
inline constexpr std::string_view COPIED = "COPIED";
inline constexpr std::string_view ERROR = "ERROR";
inline constexpr std::string_view DISTRIBUTION_ERROR = "DISTRIBUTION_ERROR";
inline constexpr std::string_view CHECK_ERROR = "CHECK_ERROR";
inline constexpr std::string_view CANCELLED = "CANCELLED";
inline constexpr std::string_view INTERRUPTED = "INTERRUPTED";

// MASTER_VERIFIED and INTERRUPTED belong to no group: the first is left at once, the second
// waits for the operator without keeping the manager busy.
enum class StateGroup { waiting, active, finished, none };

struct StateInfo {
    std::string_view state;
    StateGroup group;
};

inline constexpr std::array<StateInfo, 16> JOB_STATES = {{
    {QUEUED, StateGroup::waiting},
    {INGESTING, StateGroup::active},
    {DIRECT_COPY, StateGroup::active},
    {MASTER_VERIFIED, StateGroup::none},
    {PENDING_DISTRIBUTION, StateGroup::waiting},
    {DISTRIBUTING, StateGroup::active},
    {PENDING_CHECK, StateGroup::waiting},
    {FINAL_CHECK, StateGroup::active},
    {PAUSED, StateGroup::active},
    {VERIFIED, StateGroup::finished},
    {COPIED, StateGroup::finished},
    {ERROR, StateGroup::finished},
    {DISTRIBUTION_ERROR, StateGroup::finished},
    {CHECK_ERROR, StateGroup::finished},
    {CANCELLED, StateGroup::finished},
    {INTERRUPTED, StateGroup::none},
}};

inline constexpr std::array<std::string_view, 5> ACTIVE_STATES = {INGESTING, DIRECT_COPY, DISTRIBUTING,
                                                                  FINAL_CHECK, PAUSED};
inline constexpr std::array<std::string_view, 6> FINISHED_STATES = {VERIFIED, COPIED, ERROR, DISTRIBUTION_ERROR,
                                                                    CHECK_ERROR, CANCELLED};
inline constexpr std::array<std::string_view, 3> WAITING_STATES = {QUEUED, PENDING_DISTRIBUTION, PENDING_CHECK};

// Nothing for a text that is not one of the 16 states.
std::optional<StateGroup> state_group(std::string_view state);
bool is_active(std::string_view state);
bool is_finished(std::string_view state);
// A job in an active or a waiting state keeps the manager busy.
bool keeps_busy(std::string_view state);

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
