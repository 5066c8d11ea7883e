/*
 * Checks that each run state and its stored text map to each other, and that anything else reads
 * as unknown. report_state takes a whole report and parse_report_state a bare text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "engine/report_state.hpp"

namespace veldan::engine {
namespace {

using core::Json;

// The texts are the report format's: a stored report reads back as the state it was written with.
TEST(ReportStateTest, EachStateReadsBackFromItsText) {
    const struct {
        ReportState state;
        std::string text;
    } cases[] = {
        {ReportState::running, "em andamento"},
        {ReportState::verified, "CONCLUÍDO E VERIFICADO"},
        {ReportState::pending_check, "CONCLUÍDO · CHECAGEM PENDENTE"},
        {ReportState::failed, "CONCLUÍDO COM FALHAS"},
        {ReportState::cancelled, "CANCELADO / INCOMPLETO"},
        {ReportState::input_failure, "FALHA / INCOMPLETO"},
        {ReportState::internal_error, "ERRO INTERNO / INCOMPLETO"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_state_text(c.state), c.text);
        EXPECT_EQ(report_state(Json{{"state", c.text}}), c.state) << c.text;
    }
}

TEST(ReportStateTest, AnythingElseIsUnknown) {
    // Matching is exact: neither a lower-case form nor the first word of the cancelled text is
    // accepted.
    EXPECT_EQ(parse_report_state("concluído e verificado"), ReportState::unknown);
    EXPECT_EQ(parse_report_state("CANCELADO"), ReportState::unknown);
    // An absent state, a number in its place and a null report all give unknown instead of
    // throwing.
    EXPECT_EQ(report_state(Json::object()), ReportState::unknown);
    EXPECT_EQ(report_state(Json{{"state", 3}}), ReportState::unknown);
    EXPECT_EQ(report_state(Json()), ReportState::unknown);
    EXPECT_EQ(report_state_text(ReportState::unknown), "");
    // Copies pending their check count as written; an unknown state does not.
    EXPECT_FALSE(copies_written(ReportState::unknown));
    EXPECT_TRUE(copies_written(ReportState::pending_check));
}

}  // namespace
}  // namespace veldan::engine
