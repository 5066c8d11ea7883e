#include "reports/copy_outcome.hpp"

namespace veldan::reports {

namespace {

const core::Json& nothing_known() {
    static const core::Json empty = core::Json::object();
    return empty;
}

}  // namespace

CopyOutcome CopyOutcome::of(const core::Json& row, std::string_view root) {
    if (!row.is_object()) return CopyOutcome(nothing_known());
    const auto outcomes = row.find("destinations");
    if (outcomes == row.end() || !outcomes->is_object()) return CopyOutcome(nothing_known());
    const auto found = outcomes->find(root);
    return CopyOutcome(found == outcomes->end() ? nothing_known() : *found);
}

bool CopyOutcome::pending() const {
    if (!outcome_.is_object() || has_error()) return false;
    const auto flag = outcome_.find("pending_check");
    return flag != outcome_.end() && flag->is_boolean() && flag->get<bool>();
}

std::string_view CopyOutcome::text(std::string_view key) const {
    if (!outcome_.is_object()) return {};
    const auto found = outcome_.find(key);
    if (found == outcome_.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

}  // namespace veldan::reports
