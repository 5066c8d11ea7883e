#pragma once
// Incremental SHA-256 through OpenSSL's EVP interface (uses the CPU's SHA instructions).
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace veldan::core {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(const void* data, std::size_t length);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // 64 lowercase hexadecimal digits; the object is spent afterwards.
    std::string hex_digest();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256_hex(std::string_view data);

// A SHA-256 in its usual form, 64 lowercase hexadecimal digits, as the 32 bytes they spell: the
// long lists of a card's hashes keep them so. Nothing for any other text.
using Sha256Bytes = std::array<char, 32>;
std::optional<Sha256Bytes> sha256_bytes(std::string_view hex);
// The usual form of those bytes.
std::string sha256_text(const Sha256Bytes& bytes);

}  // namespace veldan::core
