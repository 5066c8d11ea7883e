#pragma once
// The hash a history records for each of its files, looked up by path while a folder is copied
// or checked. A card's history names every file of the card: each file takes a few dozen bytes
// here, its path kept as its TextKey and a digest in its usual form as its bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/mhl_hash.hpp"
#include "reports/text_key_index.hpp"

namespace veldan::reports {

struct RecordedHash {
    HashFormat format = HashFormat::xxh128;
    std::string text;
    std::optional<std::uint64_t> size;  // as the generation gave it
};

class RecordedFiles {
public:
    // Records the hash `text` of `format` for `path`; a later one for the same path replaces it.
    void record(std::string_view path, HashFormat format, std::string_view text,
                std::optional<std::uint64_t> size = std::nullopt);
    std::optional<RecordedHash> find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path).has_value(); }
    std::size_t size() const { return entries_.size(); }
    // Every format recorded, in the order a history lists them inside one `hash` element.
    std::vector<HashFormat> formats() const;

private:
    struct Entry {
        std::uint32_t text_at = 0;
        std::uint16_t text_size = 0;
        HashFormat format = HashFormat::xxh128;
        // The text is kept as the bytes it spells, which give it back exactly.
        bool packed = false;
        bool sized = false;
        std::uint64_t size = 0;
    };

    std::string text_of(const Entry& entry) const;

    TextKeyIndex index_;
    std::vector<Entry> entries_;
    std::string texts_;
};

}  // namespace veldan::reports
