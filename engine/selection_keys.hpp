#pragma once
// A selection as it is matched against the source: each item's names case-folded and joined by
// "/" ("\" taken as "/", empty and "." names dropped). The keys are kept sorted in one block of
// text, each sharing its beginning with the one before, so a selection of many thousand files
// costs a few bytes a file.
#include <cstddef>
#include <string_view>

#include "core/text_list.hpp"

namespace veldan::engine {

class SelectionKeys {
public:
    explicit SelectionKeys(const core::TextList& selected);

    bool empty() const { return keys_.empty(); }
    // Whether `key` (case-folded) names a selected item.
    bool contains(std::string_view key) const;
    // Whether a selected item lies below the folder `key` (case-folded, not empty).
    bool leads_below(std::string_view key) const;

private:
    // For a selection whose keys do not come in order.
    void sort_keys(const core::TextList& selected);

    core::TextList keys_;  // sorted, each once
};

}  // namespace veldan::engine
