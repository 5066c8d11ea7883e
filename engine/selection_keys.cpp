#include "engine/selection_keys.hpp"

#include <algorithm>
#include <numeric>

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

SelectionKeys::SelectionKeys(const TextList& selected) {
    TextList unsorted;
    for (const auto item : selected) unsorted.push_back(key_of(item));
    std::vector<std::size_t> order(unsorted.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return unsorted[a] < unsorted[b]; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || unsorted[order[i]] != unsorted[order[i - 1]]) keys_.push_back(unsorted[order[i]]);
    }
}

std::size_t SelectionKeys::lower_bound(std::string_view wanted) const {
    std::size_t first = 0, last = keys_.size();
    while (first < last) {
        const std::size_t middle = first + (last - first) / 2;
        if (keys_[middle] < wanted) {
            first = middle + 1;
        } else {
            last = middle;
        }
    }
    return first;
}

bool SelectionKeys::contains(std::string_view wanted) const {
    const std::size_t at = lower_bound(wanted);
    return at < keys_.size() && keys_[at] == wanted;
}

bool SelectionKeys::leads_below(std::string_view folder) const {
    const std::string prefix = std::string(folder) + "/";
    const std::size_t at = lower_bound(prefix);
    return at < keys_.size() && keys_[at].starts_with(prefix);
}

}  // namespace veldan::engine
