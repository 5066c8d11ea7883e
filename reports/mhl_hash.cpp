/*
 * Computes content hashes in six formats and converts digests between raw bytes and the text a
 * history records. A ContentHash is built for one format, fed by update and closed by digest,
 * whose bytes digest_text turns into hex or C4 text; digest_bytes goes the other way. OpenSSL
 * serves C4, MD5 and SHA-1, and xxHash the rest. ContentHashes feeds the same data to several of
 * them, so a file is read once however many formats are wanted.
 */
#include "reports/mhl_hash.hpp"

#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/text.hpp"

namespace veldan::reports {
namespace {

// Names are in lower case because format_named lowers its input before comparing.
constexpr std::array<std::pair<HashFormat, std::string_view>, 6> NAMES = {{
    {HashFormat::c4, "c4"},
    {HashFormat::md5, "md5"},
    {HashFormat::sha1, "sha1"},
    {HashFormat::xxh128, "xxh128"},
    {HashFormat::xxh3, "xxh3"},
    {HashFormat::xxh64, "xxh64"},
}};

constexpr std::string_view C4_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// 512 bits need 88 base-58 digits: 58^87 is below 2^512 and 58^88 above it.
constexpr std::size_t C4_DIGITS = 88;

std::size_t digest_size(HashFormat format) {
    switch (format) {
        case HashFormat::c4: return 64;
        case HashFormat::md5: return 16;
        case HashFormat::sha1: return 20;
        case HashFormat::xxh128: return 16;
        case HashFormat::xxh3:
        case HashFormat::xxh64: return 8;
    }
    return 0;
}

// Null means the format belongs to xxHash; the ContentHash constructor chooses its library by
// this.
const EVP_MD* evp_of(HashFormat format) {
    switch (format) {
        case HashFormat::c4: return EVP_sha512();
        case HashFormat::md5: return EVP_md5();
        case HashFormat::sha1: return EVP_sha1();
        default: return nullptr;
    }
}

// Fixes the byte order whatever the host's: 0x0102 gives six zero bytes, then 01 and 02.
std::string big_endian(std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

// The 64 bytes of a SHA-512 read as one big-endian number, in base 58.
std::string c4_text(std::string_view digest) {
    std::vector<unsigned char> number(digest.begin(), digest.end());
    std::string digits;
    // Each round divides the whole number by 58 in place and yields its lowest digit. A number of
    // 59 gives remainder 1 and quotient 1, then remainder 1 and quotient 0, hence "22".
    while (std::any_of(number.begin(), number.end(), [](unsigned char b) { return b != 0; })) {
        unsigned remainder = 0;
        for (auto& byte : number) {
            // The remainder is at most 57, so value is at most 14847 and its quotient by 58 fits a
            // byte.
            const unsigned value = (remainder << 8) | byte;
            byte = static_cast<unsigned char>(value / 58);
            remainder = value % 58;
        }
        digits += C4_ALPHABET[remainder];
    }
    // Digits are still lowest first, so zeros appended here become leading ones after the
    // reversal. The min keeps the unsigned subtraction from wrapping.
    digits.append(C4_DIGITS - std::min(C4_DIGITS, digits.size()), C4_ALPHABET[0]);
    std::reverse(digits.begin(), digits.end());
    return "c4" + digits;
}

// Inverse of c4_text: each character multiplies the number by 58 and adds its value, carrying from
// the last byte to the first. Case matters, in the prefix as in the digits.
std::optional<std::string> c4_bytes(std::string_view text) {
    if (text.size() != C4_DIGITS + 2 || !text.starts_with("c4")) return std::nullopt;
    std::vector<unsigned char> number(64, 0);
    for (const char c : text.substr(2)) {
        const auto position = C4_ALPHABET.find(c);
        if (position == std::string_view::npos) return std::nullopt;
        unsigned carry = static_cast<unsigned>(position);
        for (auto byte = number.rbegin(); byte != number.rend(); ++byte) {
            const unsigned value = *byte * 58u + carry;
            *byte = static_cast<unsigned char>(value & 0xFF);
            carry = value >> 8;
        }
        // A carry out of the first byte means the text exceeds 512 bits, as 88 times "z" does;
        // without this check it would wrap to some other digest.
        if (carry != 0) return std::nullopt;
    }
    return std::string(number.begin(), number.end());
}

}  // namespace

std::string_view format_name(HashFormat format) {
    for (const auto& [known, name] : NAMES) {
        if (known == format) return name;
    }
    return "";
}

std::optional<HashFormat> format_named(std::string_view name) {
    const std::string lowered = core::lower(std::string(name));
    for (const auto& [format, known] : NAMES) {
        if (known == lowered) return format;
    }
    return std::nullopt;
}

std::string format_label(HashFormat format) {
    switch (format) {
        case HashFormat::sha1: return "SHA-1";
        case HashFormat::xxh3: return "XXH3";
        default: return core::upper(std::string(format_name(format)));
    }
}

// A ready hash has one of these pointers set, and update and digest pick their library by it. The
// xxh3 state serves both XXH3 and XXH128, which only format_ tells apart, so the two must not be
// mixed between reset, update and digest.
struct ContentHash::State {
    EVP_MD_CTX* evp = nullptr;
    XXH3_state_t* xxh3 = nullptr;
    XXH64_state_t* xxh64 = nullptr;
    ~State() {
        EVP_MD_CTX_free(evp);
        XXH3_freeState(xxh3);
        XXH64_freeState(xxh64);
    }
};

ContentHash::ContentHash(HashFormat format) : format_(format), state_(std::make_unique<State>()) {
    bool ready = false;
    if (const EVP_MD* md = evp_of(format)) {
        state_->evp = EVP_MD_CTX_new();
        ready = state_->evp && EVP_DigestInit_ex(state_->evp, md, nullptr) == 1;
    } else if (format == HashFormat::xxh64) {
        state_->xxh64 = XXH64_createState();
        ready = state_->xxh64 && XXH64_reset(state_->xxh64, 0) == XXH_OK;
    } else {
        state_->xxh3 = XXH3_createState();
        ready = state_->xxh3 && (format == HashFormat::xxh128 ? XXH3_128bits_reset(state_->xxh3)
                                                              : XXH3_64bits_reset(state_->xxh3)) == XXH_OK;
    }
    // state_ is already built here, so its destructor frees whatever was allocated before the
    // throw.
    if (!ready) throw std::runtime_error("Hash " + format_label(format) + " indisponível");
}

// Defaulted here because destroying the state needs the full definition of State. A moved-from
// hash has no state and must not be updated or read.
ContentHash::ContentHash(ContentHash&&) noexcept = default;
ContentHash& ContentHash::operator=(ContentHash&&) noexcept = default;
ContentHash::~ContentHash() = default;

void ContentHash::update(const void* data, std::size_t length) {
    bool ok = true;
    if (state_->evp) {
        ok = EVP_DigestUpdate(state_->evp, data, length) == 1;
    } else if (state_->xxh64) {
        ok = XXH64_update(state_->xxh64, data, length) == XXH_OK;
    } else if (format_ == HashFormat::xxh128) {
        ok = XXH3_128bits_update(state_->xxh3, data, length) == XXH_OK;
    } else {
        ok = XXH3_64bits_update(state_->xxh3, data, length) == XXH_OK;
    }
    if (!ok) throw std::runtime_error("Falha no hash " + format_label(format_));
}

// Call it once, after the last update: EVP_DigestFinal_ex ends the OpenSSL context, which takes no
// more data without a new init.
std::string ContentHash::digest() {
    if (state_->evp) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(state_->evp, out.data(), &length) != 1) {
            throw std::runtime_error("Falha no hash " + format_label(format_));
        }
        return std::string(reinterpret_cast<const char*>(out.data()), length);
    }
    if (state_->xxh64) return big_endian(XXH64_digest(state_->xxh64));
    if (format_ == HashFormat::xxh3) return big_endian(XXH3_64bits_digest(state_->xxh3));
    const XXH128_hash_t value = XXH3_128bits_digest(state_->xxh3);
    // High half first, so the 16 bytes read as one big-endian number.
    return big_endian(value.high64) + big_endian(value.low64);
}

// Takes raw digest bytes, not text; hex comes out in lower case, the form audit_history compares
// recorded hashes with.
std::string digest_text(HashFormat format, std::string_view digest) {
    if (format == HashFormat::c4) return c4_text(digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const char c : digest) {
        const auto byte = static_cast<unsigned char>(c);
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}

// Inverse of digest_text, except that hex in upper case is accepted too. A wrong length or a
// foreign character gives nullopt; MD5, for instance, needs exactly 32 characters.
std::optional<std::string> digest_bytes(HashFormat format, std::string_view text) {
    if (format == HashFormat::c4) return c4_bytes(text);
    if (text.size() != 2 * digest_size(format)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (const char c : text.substr(i, 2)) {
            // Capitals are folded first, so "3F" becomes 3 * 16 + 15 = 63.
            const auto digit = std::string_view("0123456789abcdef").find(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            if (digit == std::string_view::npos) return std::nullopt;
            value = value * 16 + static_cast<int>(digit);
        }
        out += static_cast<char>(value);
    }
    return out;
}

std::string hash_text(HashFormat format, std::string_view data) {
    ContentHash hash(format);
    hash.update(data);
    return digest_text(format, hash.digest());
}

TextKey text_key(std::string_view text) {
    const XXH128_hash_t hash = XXH3_128bits(text.data(), text.size());
    return {hash.low64, hash.high64};
}

// A format given twice would be hashed twice, so read_file removes repeats beforehand.
ContentHashes::ContentHashes(const std::vector<HashFormat>& formats) {
    for (const auto format : formats) hashes_.emplace_back(format);
}

void ContentHashes::update(const void* data, std::size_t length) {
    for (auto& hash : hashes_) hash.update(data, length);
}

// Finishes every hash, so it too is called once, after the last update. The pairs keep the order
// of the constructor's formats.
std::vector<std::pair<HashFormat, std::string>> ContentHashes::texts() {
    std::vector<std::pair<HashFormat, std::string>> out;
    for (auto& hash : hashes_) out.emplace_back(hash.format(), digest_text(hash.format(), hash.digest()));
    return out;
}

}  // namespace veldan::reports
