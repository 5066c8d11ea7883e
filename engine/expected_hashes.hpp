#pragma once
// The SHA-256 a distribution expects of each file, by relative path. A primary folder of a
// million files hands over as many hashes: each is kept as the 32 bytes its usual form (64
// lowercase hexadecimal digits) spells, under the TextKey of its path, without the path's letters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/mhl_hash.hpp"

namespace veldan::engine {

class ExpectedHashes {
public:
    ExpectedHashes() = default;

    // Records `sha256` for `relative`; a later one for the same path replaces it, as in a JSON
    // object.
    void set(std::string_view relative, std::string_view sha256);
    // The text recorded for `relative`, exactly as given.
    std::optional<std::string> find(std::string_view relative) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        reports::TextKey key;
        // The 32 bytes the digits of a hash in its usual form spell; any other text lies in
        // `unusual_` under the entry's number.
        std::array<char, 32> packed{};
        bool usual = false;
    };

    // The slot that holds `key`, or the free slot where it would go.
    std::size_t slot_of(const reports::TextKey& key) const;
    void grow();

    std::vector<Entry> entries_;
    std::map<std::size_t, std::string> unusual_;
    // Open addressing: the entry's number plus one, 0 for a free slot; never more than half full.
    std::vector<std::uint32_t> slots_;
};

}  // namespace veldan::engine
