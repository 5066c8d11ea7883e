#pragma once
// A selection as it is matched against the source: each item's names case-folded and joined by
// "/" ("\" taken as "/", empty and "." names dropped). The keys are kept sorted in one block of
// text, so a selection of many thousand files costs a few dozen bytes a file.
#include <cstddef>
#include <string_view>

#include "engine/text_list.hpp"

namespace veldan::engine {

class SelectionKeys {
public:
    explicit SelectionKeys(const TextList& selected);

    bool empty() const { return keys_.empty(); }
    // Whether `key` (case-folded) names a selected item.
    bool contains(std::string_view key) const;
    // Whether a selected item lies below the folder `key` (case-folded, not empty).
    bool leads_below(std::string_view key) const;

private:
    // The first key not ordered before `key`.
    std::size_t lower_bound(std::string_view key) const;

    TextList keys_;  // sorted, each once
};

}  // namespace veldan::engine
