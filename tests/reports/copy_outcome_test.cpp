/*
 * Checks how the recorded result of one copy is read back from JSON. A CopyOutcome, made from the
 * record itself or picked out of a file's row by folder, answers whether the copy is verified,
 * failed or pending, and a record may be none of the three. Damaged or missing members must lead
 * to that neutral answer, not to an exception. The status texts are tested apart, by turning them
 * into CopyStatus values.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "reports/copy_outcome.hpp"

namespace veldan::reports {
namespace {

using core::Json;

// As long as a SHA-256 in hex, 64 digits; its value does not matter to these tests.
const std::string HASH(64, 'a');

// A record and the three answers expected from it. At most one is true in each row of the table
// below, and all three are false for a record that proves nothing.
struct Case {
    std::string name;
    Json outcome;
    bool verified;
    bool failed;
    bool pending;
};

// Every shape of copy the engine, the final check and the distribution write, and the broken
// ones an older record may hold.
TEST(CopyOutcomeTest, EachCopyIsVerifiedFailedOrPendingByItsMembers) {
    // The members decide, not the status text: a copy whose status says pending is not pending
    // when its flag is the number 1. An error text outweighs a good hash, and a missing flag
    // counts as false.
    const Case cases[] = {
        {"copied and read back",
         {{"status", STATUS_COPIED_VERIFIED}, {"error", ""}, {"verified_sha256", HASH}, {"pending_check", false}},
         true, false, false},
        {"already there", {{"status", STATUS_ALREADY_THERE}, {"error", ""}, {"verified_sha256", HASH}}, true, false,
         false},
        {"written, check postponed",
         {{"status", STATUS_COPIED_PENDING}, {"error", ""}, {"verified_sha256", ""}, {"pending_check", true}}, false,
         false, true},
        {"failed", {{"status", STATUS_ERROR}, {"error", "CONFLITO: x"}, {"pending_check", false}}, false, true, false},
        {"never reached", {{"status", STATUS_NOT_PROCESSED}, {"error", "Operação interrompida"}}, false, true, false},
        {"an error beats the hash and the flag",
         {{"status", STATUS_COPIED_VERIFIED}, {"error", "E/S"}, {"verified_sha256", HASH}, {"pending_check", true}},
         false, true, false},
        {"a flag that is no boolean", {{"status", STATUS_COPIED_PENDING}, {"pending_check", 1}}, false, false, false},
        {"a hash that is no text", {{"verified_sha256", 7}}, false, false, false},
        {"nothing recorded", Json::object(), false, false, false},
        {"no object", Json(), false, false, false},
    };
    for (const Case& c : cases) {
        const CopyOutcome copy(c.outcome);
        EXPECT_EQ(copy.verified(), c.verified) << c.name;
        EXPECT_EQ(copy.failed(), c.failed) << c.name;
        EXPECT_EQ(copy.pending(), c.pending) << c.name;
    }
}

// The text must match in full: "já existia" alone is unknown, as is the empty text.
TEST(CopyOutcomeTest, EachStatusReadsBackFromItsText) {
    const std::pair<std::string_view, CopyStatus> cases[] = {
        {STATUS_ALREADY_THERE, CopyStatus::already_there},
        {STATUS_ALREADY_THERE_ALTERNATIVE, CopyStatus::already_there_alternative},
        {STATUS_COPIED_VERIFIED, CopyStatus::copied_verified},
        {STATUS_COPIED_PENDING, CopyStatus::copied_pending},
        {STATUS_FINAL_CHECKED, CopyStatus::final_checked},
        {STATUS_ERROR, CopyStatus::error},
        {STATUS_NOT_PROCESSED, CopyStatus::not_processed},
        {"já existia", CopyStatus::unknown},
        {"", CopyStatus::unknown},
    };
    for (const auto& [text, status] : cases) EXPECT_EQ(parse_copy_status(text), status) << text;
    EXPECT_TRUE(found_in_place(CopyStatus::already_there_alternative));
    EXPECT_FALSE(found_in_place(CopyStatus::copied_verified));
}

TEST(CopyOutcomeTest, ARowGivesTheCopyOfEachFolder) {
    const Json row = {{"relative", "DCIM/a.jpg"},
                      {"destinations",
                       {{"/b/Evento", {{"status", STATUS_COPIED_VERIFIED}, {"verified_sha256", HASH}}},
                        {"/c/Evento", {{"status", STATUS_ERROR}, {"error", "E/S"}}}}}};
    EXPECT_TRUE(CopyOutcome::of(row, "/b/Evento").verified());
    EXPECT_TRUE(CopyOutcome::of(row, "/c/Evento").failed());
    EXPECT_EQ(CopyOutcome::of(row, "/c/Evento").error(), "E/S");
    // A folder the row does not mention gives an outcome that is neither good nor bad, so callers
    // need not test for its presence first.
    const CopyOutcome absent = CopyOutcome::of(row, "/d/Evento");
    EXPECT_FALSE(absent.verified() || absent.failed() || absent.pending());
    // "destinations" is a text here instead of an object; the lookup must cope with it as with an
    // absent folder.
    EXPECT_FALSE(CopyOutcome::of(Json{{"destinations", "x"}}, "/b/Evento").verified());
}

}  // namespace
}  // namespace veldan::reports
