#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace veldan::core {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 indisponível no OpenSSL");
    }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t length) {
    if (EVP_DigestUpdate(ctx_.get(), data, length) != 1) throw std::runtime_error("falha no SHA-256");
}

std::string Sha256::hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) throw std::runtime_error("falha no SHA-256");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.hex_digest();
}

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

}  // namespace

std::optional<Sha256Bytes> sha256_bytes(std::string_view hex) {
    Sha256Bytes bytes{};
    if (hex.size() != 2 * bytes.size() || hex.find_first_not_of(HEX_DIGITS) != std::string_view::npos) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((HEX_DIGITS.find(hex[2 * i]) << 4) | HEX_DIGITS.find(hex[2 * i + 1]));
    }
    return bytes;
}

std::string sha256_text(const Sha256Bytes& bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out.push_back(HEX_DIGITS[value >> 4]);
        out.push_back(HEX_DIGITS[value & 0xF]);
    }
    return out;
}

}  // namespace veldan::core
