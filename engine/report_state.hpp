#pragma once
// What an engine run's report says of the run as a whole. A report stores it as the upper-case
// Portuguese text of the report format (its `state` member); code reads that text once, through
// report_state(), and decides on the value, so rewording a state can never change what is done.
#include <string_view>

#include "core/json.hpp"

namespace veldan::engine {

enum class ReportState {
    running,
    verified,
    pending_check,
    failed,
    cancelled,
    input_failure,
    internal_error,
    // A text this program never writes, or no state at all.
    unknown,
};

// The state's text in the report format; empty for `unknown`.
std::string_view report_state_text(ReportState state);
ReportState parse_report_state(std::string_view text);
// The `state` member of a report's head; `unknown` when there is none.
ReportState report_state(const core::Json& report);

// Every copy of the run is written: verified, or waiting for its final check.
inline bool copies_written(ReportState state) {
    return state == ReportState::verified || state == ReportState::pending_check;
}

}  // namespace veldan::engine
