#pragma once
// The hash formats an ASC MHL history speaks, each computed in one streaming pass. A history's
// text form of a digest is lowercase hexadecimal for every format but C4, and the digest bytes
// that directory hashes are made of are those the hexadecimal text spells (XXH64 and XXH128
// big-endian, as their canonical form).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::reports {

// In the order a history lists them inside one `hash` element.
enum class HashFormat { c4, md5, sha1, xxh128, xxh3, xxh64 };

// The element name ("xxh128"); a history's own spelling, used in our reports as well.
std::string_view format_name(HashFormat format);
// The format of an element name, case-insensitive; nothing for a name the format does not know.
std::optional<HashFormat> format_named(std::string_view name);
// The upper-case label shown to people ("XXH128", "SHA-1").
std::string format_label(HashFormat format);

class ContentHash {
public:
    explicit ContentHash(HashFormat format);
    ContentHash(ContentHash&&) noexcept;
    ContentHash& operator=(ContentHash&&) noexcept;
    ~ContentHash();

    HashFormat format() const { return format_; }
    void update(const void* data, std::size_t length);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest's bytes; the object is spent afterwards.
    std::string digest();

private:
    struct State;
    HashFormat format_;
    std::unique_ptr<State> state_;
};

// The history's text form of a digest of that format.
std::string digest_text(HashFormat format, std::string_view digest);
// The digest bytes a text form spells; nothing when it is not a well-formed digest of that format.
std::optional<std::string> digest_bytes(HashFormat format, std::string_view text);
// The text form of the hash of `data`.
std::string hash_text(HashFormat format, std::string_view data);

// A text's XXH128 as two numbers: tables of a card's files keep each path as this key instead of
// its letters (two paths of one card meeting on it is beyond any card's reach).
struct TextKey {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    bool operator==(const TextKey&) const = default;
};
TextKey text_key(std::string_view text);

// Several formats over the same bytes, as one read feeds them.
class ContentHashes {
public:
    explicit ContentHashes(const std::vector<HashFormat>& formats);
    bool empty() const { return hashes_.empty(); }
    void update(const void* data, std::size_t length);
    // (format, text form) in the order the formats were given; the object is spent afterwards.
    std::vector<std::pair<HashFormat, std::string>> texts();

private:
    std::vector<ContentHash> hashes_;
};

}  // namespace veldan::reports
