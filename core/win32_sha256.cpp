// SHA-256 of a text on Windows, through the system's own cryptography (CNG) instead of
// OpenSSL, which has no Windows build to link against here. The Windows build only hashes
// short texts (names derived from paths), so the one-shot form is all it holds.
#ifdef _WIN32

#include "core/win32.hpp"
// bcrypt.h needs the NTSTATUS type, which windows.h leaves out.
#include <winternl.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/sha256.hpp"

namespace veldan::core {
namespace {

void check(NTSTATUS status, const char* call) {
    if (status < 0) throw std::runtime_error(std::string(call) + " falhou");
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    check(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "BCryptOpenAlgorithmProvider");
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::array<unsigned char, 32> digest{};
    NTSTATUS status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    // One call takes at most 4 GiB; a text may in principle be longer.
    for (std::size_t done = 0; status >= 0 && done < data.size();) {
        const ULONG part = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 0x40000000));
        status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), part, 0);
        done += part;
    }
    if (status >= 0) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    check(status, "BCryptHashData");

    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

}  // namespace veldan::core

#endif
