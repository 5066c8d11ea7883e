#pragma once
// The SHA-256 a distribution expects of each file, by relative path. A primary folder of a
// million files hands over as many hashes: each is kept as the 32 bytes its usual form (64
// lowercase hexadecimal digits) spells, under the TextKey of its path, without the path's letters.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "reports/mhl_hash.hpp"
#include "reports/text_key_index.hpp"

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
    // The 32 bytes the digits of a hash in its usual form spell; any other text lies in
    // `unusual_` under the entry's number.
    struct Entry {
        core::Sha256Bytes packed{};
        bool usual = false;
    };

    reports::TextKeyIndex index_;
    std::vector<Entry> entries_;
    std::map<std::size_t, std::string> unusual_;
};

}  // namespace veldan::engine
