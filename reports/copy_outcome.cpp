/*
 * Finds what a report row says of one backup folder and answers questions on it by reading the
 * JSON members on demand. Where a row, its `destinations` or the folder's key is missing or
 * misshapen, the lookup ends at one shared empty object, so the accessors return empty texts.
 */
#include "reports/copy_outcome.hpp"

#include "core/word_table.hpp"

namespace veldan::reports {

namespace {

// Static because CopyOutcome keeps only a reference: a local object would be gone before the view
// is used.
const core::Json& nothing_known() {
    static const core::Json empty = core::Json::object();
    return empty;
}

constexpr core::WordTable<CopyStatus, 7> WORDS({{
    {CopyStatus::already_there, STATUS_ALREADY_THERE},
    {CopyStatus::already_there_alternative, STATUS_ALREADY_THERE_ALTERNATIVE},
    {CopyStatus::copied_verified, STATUS_COPIED_VERIFIED},
    {CopyStatus::copied_pending, STATUS_COPIED_PENDING},
    {CopyStatus::final_checked, STATUS_FINAL_CHECKED},
    {CopyStatus::error, STATUS_ERROR},
    {CopyStatus::not_processed, STATUS_NOT_PROCESSED},
}});

}  // namespace

CopyStatus parse_copy_status(std::string_view text) { return WORDS.value(text).value_or(CopyStatus::unknown); }

CopyOutcome CopyOutcome::of(const core::Json& row, std::string_view root) {
    if (!row.is_object()) return CopyOutcome(nothing_known());
    const auto outcomes = row.find("destinations");
    if (outcomes == row.end() || !outcomes->is_object()) return CopyOutcome(nothing_known());
    const auto found = outcomes->find(root);
    return CopyOutcome(found == outcomes->end() ? nothing_known() : *found);
}

// An error text outranks the flag, and only a JSON boolean true counts, not 1 or "true".
bool CopyOutcome::pending() const {
    if (!outcome_.is_object() || has_error()) return false;
    const auto flag = outcome_.find("pending_check");
    return flag != outcome_.end() && flag->is_boolean() && flag->get<bool>();
}

// The result points into the JSON string itself, without a copy.
std::string_view CopyOutcome::text(std::string_view key) const {
    if (!outcome_.is_object()) return {};
    const auto found = outcome_.find(key);
    if (found == outcome_.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

}  // namespace veldan::reports
