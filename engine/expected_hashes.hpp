#pragma once
// The SHA-256 a distribution expects of each file, by relative path. A primary folder of many
// thousand files hands over as many hashes: they are kept in one block with a small index, a
// hash in its usual form (64 lowercase hexadecimal digits) as its 32 bytes, not as a tree node
// and two strings each.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Where one path and its hash lie in `text_`, the hash right after the path.
    struct Entry {
        std::size_t at = 0;
        std::uint32_t path_size = 0;
        std::uint32_t hash_size : 31 = 0;
        // The hash is kept as the 32 bytes its digits spell.
        std::uint32_t packed : 1 = 0;
    };

    std::string_view path_of(const Entry& entry) const {
        return std::string_view(text_).substr(entry.at, entry.path_size);
    }
    // The slot that holds `relative`, or the free slot where it would go.
    std::size_t slot_of(std::string_view relative) const;
    void grow();

    std::string text_;
    std::vector<Entry> entries_;
    // Open addressing: the entry's number plus one, 0 for a free slot; never more than half full.
    std::vector<std::uint32_t> slots_;
};

}  // namespace veldan::engine
