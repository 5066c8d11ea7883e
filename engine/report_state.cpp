#include "engine/report_state.hpp"

#include <array>
#include <utility>

#include "engine/config.hpp"

namespace veldan::engine {

namespace {

constexpr std::array<std::pair<ReportState, std::string_view>, 7> TEXTS = {{
    {ReportState::running, STATE_RUNNING},
    {ReportState::verified, STATE_VERIFIED},
    {ReportState::pending_check, STATE_PENDING_CHECK},
    {ReportState::failed, STATE_FAILED},
    {ReportState::cancelled, STATE_CANCELLED},
    {ReportState::input_failure, STATE_INPUT_FAILURE},
    {ReportState::internal_error, STATE_INTERNAL_ERROR},
}};

}  // namespace

std::string_view report_state_text(ReportState state) {
    for (const auto& [value, text] : TEXTS) {
        if (value == state) return text;
    }
    return {};
}

ReportState parse_report_state(std::string_view text) {
    for (const auto& [value, known] : TEXTS) {
        if (known == text) return value;
    }
    return ReportState::unknown;
}

ReportState report_state(const core::Json& report) {
    if (!report.is_object()) return ReportState::unknown;
    const auto found = report.find("state");
    if (found == report.end() || !found->is_string()) return ReportState::unknown;
    return parse_report_state(found->get_ref<const std::string&>());
}

}  // namespace veldan::engine
