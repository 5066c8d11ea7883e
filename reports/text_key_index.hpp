#pragma once
// Where each key of a table of a card's files stands: open addressing over the keys alone, the
// entries kept by their number beside it. A million paths cost their keys and a few bytes each.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "reports/mhl_hash.hpp"

namespace veldan::reports {

class TextKeyIndex {
public:
    // The number of the entry of `key`, or nothing.
    std::optional<std::size_t> find(const TextKey& key) const;
    // The number of the entry of `key`: the one it has, or size() for a key new to the index,
    // which then counts it.
    std::size_t place(const TextKey& key);
    std::size_t size() const { return keys_.size(); }

private:
    // The slot that holds `key`, or the free slot where it would go.
    std::size_t slot_of(const TextKey& key) const;
    void grow();

    std::vector<TextKey> keys_;
    // The entry's number plus one, 0 for a free slot; never more than half full.
    std::vector<std::uint32_t> slots_;
};

}  // namespace veldan::reports
