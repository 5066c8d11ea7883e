#pragma once
// Every way a job changes state, as one table that the manager, the pipelines and the
// operator controls all read. A row holds the texts the operator sees (detail, hash event)
// and what the step must do besides changing the state. The manager applies a row by its name
// and does what the row says (its PDF reports, its queue), so the table is the behaviour and
// each sentence lives in one place.
#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "workflow/states.hpp"

namespace veldan::workflow {

// Texts shared by several rows.
inline constexpr std::string_view DETAIL_QUEUED = "Preparado para backup";
inline constexpr std::string_view DETAIL_COPIED_CHECK_POSTPONED =
    "Cópias gravadas. A primeira está verificada; a checagem das outras foi adiada. "
    "Use \"Checar cópias agora\" quando puder.";
inline constexpr std::string_view DETAIL_FINAL_CHECK_RUNNING = "Checagem final: relendo as cópias por SHA-256.";
inline constexpr std::string_view DETAIL_CLOSE_INTERRUPTED = "Interrompido no fechamento; retomada disponível.";

// Which worker queue receives the job's id after the row.
enum class QueueTarget { none, card, distribution };

// A set of job states, as a row lists the ones it leaves.
class StateSet {
public:
    constexpr StateSet() = default;
    constexpr StateSet(std::initializer_list<JobState> states) {
        for (const JobState state : states) bits_ |= bit(state);
    }
    template <std::size_t N>
    constexpr StateSet(const std::array<JobState, N>& states) {
        for (const JobState state : states) bits_ |= bit(state);
    }
    constexpr bool contains(JobState state) const { return (bits_ & bit(state)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }

private:
    static constexpr std::uint32_t bit(JobState state) { return std::uint32_t{1} << static_cast<unsigned>(state); }
    std::uint32_t bits_ = 0;
};

struct Transition {
    int row = 0;
    // The states the row leaves, as far as a state list says it; `from` adds any condition.
    // Row 1 leaves none.
    StateSet from_states{};
    std::string_view from{};
    std::string_view trigger{};
    // Empty only in row 28: the state kept in previous_state, INGESTING when there is none.
    std::optional<JobState> to{};
    // Empty: unchanged.
    std::string_view stage{};
    // Empty: unchanged. May hold {kind}, {message}, {failed} and {files}.
    std::string_view detail{};
    // Made by the standard state-change step: PDF reports first when `pdf` says so, then
    // state, stage, detail and `updated` under the manager lock, save, and an INFO event
    // carrying the detail.
    bool standard = false;
    // The PDF reports are written before the change.
    bool pdf = false;
    QueueTarget queue = QueueTarget::none;
    // A HASH event stored with the change (before the standard step in row 26, after it in
    // row 4); may hold {checked}.
    std::string_view hash_event{};
    // What else the row does, as the table states it.
    std::string_view also{};
};

extern const std::array<Transition, 43> TRANSITIONS;

// The rows by what they do: code applies a row by its name, and the row's number is only its
// place in the table.
enum class Row {
    queued = 1,
    primary_copy_starts,
    direct_copy_starts,
    primary_verified,
    distribution_awaited,
    primary_only_done,
    primary_cancelled,
    primary_failed,
    direct_verified,
    direct_check_queued,
    direct_check_postponed,
    direct_cancelled,
    direct_failed,
    card_phase_failure,
    distribution_starts,
    distribution_verified,
    distribution_check_at_once,
    distribution_check_postponed,
    distribution_cancelled,
    distribution_failed,
    distribution_failure,
    check_starts,
    check_cancelled,
    check_failure,
    check_found_failures,
    check_passed,
    paused,
    resumed,
    cancelled_while_waiting,
    check_cancelled_before_start,
    check_requested,
    distribution_retried,
    card_retried,
    restart_check,
    restart_card_interrupted,
    restart_distribution,
    restart_distribution_interrupted,
    restart_queued,
    close_check,
    close_distribution,
    close_interrupted,
    primary_damaged,
    interrupted_withdrawn,
};

const Transition& transition(Row row);

// True when `state` is among the states that `row` leaves.
bool leaves(const Transition& row, JobState state);

// `text` with every "{name}" replaced by its value.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// A detail that names an unexpected error: {kind} is the error's type name and {message} its
// text (rows 14, 21 and 24).
std::string error_detail(const Transition& row, const std::exception& error);

}  // namespace veldan::workflow
