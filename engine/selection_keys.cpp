#include "engine/selection_keys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "engine/config.hpp"

namespace veldan::engine {
namespace {

std::string key_of(std::string_view item) {
    std::string joined;
    for (const auto& segment : split_relative(forward_slashes(item))) {
        if (!joined.empty()) joined += '/';
        joined += segment;
    }
    return core::casefold(joined);
}

}  // namespace

SelectionKeys::SelectionKeys(const core::TextList& selected) {
    // A selection taken from a report comes sorted already: its keys are kept as they come.
    std::string last;
    for (const auto item : selected) {
        std::string key = key_of(item);
        if (!keys_.empty() && key < last) {
            sort_keys(selected);
            return;
        }
        if (keys_.empty() || key != last) keys_.push_back(key);
        last = std::move(key);
    }
}

void SelectionKeys::sort_keys(const core::TextList& selected) {
    std::vector<std::string> keys;
    keys.reserve(selected.size());
    for (const auto item : selected) keys.push_back(key_of(item));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    keys_ = core::TextList(keys);
}

bool SelectionKeys::contains(std::string_view wanted) const {
    const std::size_t at = keys_.lower_bound(wanted);
    return at < keys_.size() && keys_[at] == wanted;
}

bool SelectionKeys::leads_below(std::string_view folder) const {
    const std::string prefix = std::string(folder) + "/";
    const std::size_t at = keys_.lower_bound(prefix);
    return at < keys_.size() && keys_[at].starts_with(prefix);
}

}  // namespace veldan::engine
