#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace veldan::core {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Plain ASCII text needs no ICU: its capitals fold and lower to the same small letters, and
// nothing else of it changes. Nothing for text with any other character.
std::optional<std::string> ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string casefold(std::string_view text) {
    if (auto ascii = ascii_lowered(text)) return std::move(*ascii);
    return to_utf8(from_utf8(text).foldCase());
}

std::string lower(std::string_view text) {
    if (auto ascii = ascii_lowered(text)) return std::move(*ascii);
    return to_utf8(from_utf8(text).toLower(icu::Locale::getRoot()));
}

std::string upper(std::string_view text) { return to_utf8(from_utf8(text).toUpper(icu::Locale::getRoot())); }

std::string nfkd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    icu::UnicodeString result = normalizer->normalize(from_utf8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return to_utf8(result);
}

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string from_code_points(std::u32string_view code_points) {
    std::string out;
    for (char32_t c : code_points) {
        std::array<uint8_t, 4> buffer{};
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(buffer.data(), length, 4, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
        }
    }
    return out;
}

std::string trim(std::string_view text) {
    std::u32string points = to_code_points(text);
    size_t begin = 0;
    size_t end = points.size();
    while (begin < end && u_isUWhiteSpace(static_cast<UChar32>(points[begin]))) ++begin;
    while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(points[end - 1]))) --end;
    return from_code_points(std::u32string_view(points).substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto cut = static_cast<int32_t>(max_bytes);
    U8_SET_CP_START(bytes, 0, cut);
    return text.substr(0, static_cast<std::size_t>(cut));
}

std::string name_with_suffix(std::string_view name, std::string_view suffix) {
    const std::size_t room = MAX_NAME_BYTES > suffix.size() ? MAX_NAME_BYTES - suffix.size() : 0;
    return std::string(utf8_prefix(name, room)) + std::string(suffix);
}

std::size_t code_point_count(std::string_view text) { return to_code_points(text).size(); }

std::optional<std::uint8_t> cp1252_byte(char32_t code_point) {
    // ASCII is itself in Windows-1252; asking the converter for it would cost a report of a
    // hundred thousand file names a second.
    if (code_point < 0x80) return static_cast<std::uint8_t>(code_point);
    // One converter per thread: ICU converters are not thread-safe.
    thread_local std::unique_ptr<UConverter, void (*)(UConverter*)> converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* opened = ucnv_open("windows-1252", &status);
        if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
        ucnv_setFromUCallBack(opened, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        return std::unique_ptr<UConverter, void (*)(UConverter*)>(opened, ucnv_close);
    }();
    std::array<UChar, 2> units{};
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(units.data(), length, 2, static_cast<UChar32>(code_point), error);
    if (error) return std::nullopt;
    char byte = 0;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    const int32_t written = ucnv_fromUChars(converter.get(), &byte, 1, units.data(), length, &status);
    if (U_FAILURE(status) || written != 1) return std::nullopt;
    return static_cast<std::uint8_t>(byte);
}

}  // namespace veldan::core
