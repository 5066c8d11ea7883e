/*
 * Maps run states to and from the report's texts through one table, so both directions agree, and
 * reads the state out of a parsed report, answering `unknown` for whatever it cannot recognise.
 */
#include "engine/report_state.hpp"

#include "core/word_table.hpp"
#include "engine/config.hpp"

namespace veldan::engine {

namespace {

constexpr core::WordTable<ReportState, 7> WORDS({{
    {ReportState::running, STATE_RUNNING},
    {ReportState::verified, STATE_VERIFIED},
    {ReportState::pending_check, STATE_PENDING_CHECK},
    {ReportState::failed, STATE_FAILED},
    {ReportState::cancelled, STATE_CANCELLED},
    {ReportState::input_failure, STATE_INPUT_FAILURE},
    {ReportState::internal_error, STATE_INTERNAL_ERROR},
}});

}  // namespace

std::string_view report_state_text(ReportState state) { return WORDS.word(state); }

ReportState parse_report_state(std::string_view text) { return WORDS.value(text).value_or(ReportState::unknown); }

ReportState report_state(const core::Json& report) {
    if (!report.is_object()) return ReportState::unknown;
    const auto found = report.find("state");
    // get_ref throws on a member that is not a string, so a null or numeric state is turned away
    // before it.
    if (found == report.end() || !found->is_string()) return ReportState::unknown;
    return parse_report_state(found->get_ref<const std::string&>());
}

}  // namespace veldan::engine
