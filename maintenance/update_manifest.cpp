#include "maintenance/update_manifest.hpp"

#include <charconv>
#include <optional>
#include <cstdio>
#include <regex>

#include "core/errors.hpp"
#include "core/release.hpp"
#include "core/text.hpp"

namespace veldan::maintenance {
namespace {

using core::Json;
using core::UpdateError;

constexpr const char* INVALID_VERSION = "Versão inválida no manifesto: ";
constexpr const char* INVALID_MANIFEST = "Manifesto de atualização inválido.";
constexpr const char* NO_VERSION = "Manifesto sem versão reconhecível.";
constexpr const char* NO_PACKAGE = "A versão publicada não contém o pacote para esta instalação.";
constexpr const char* NO_DEB_PACKAGE =
    "A versão publicada não traz o pacote Debian (.deb): ela ainda não pode ser instalada neste Linux.";
constexpr const char* BAD_ENTRY = "Arquivo de atualização com nome ou SHA-256 inválido no manifesto.";
constexpr std::size_t MAX_NOTES = 6000;

std::string as_text(const Json& value) {
    if (value.is_null()) return {};
    return value.is_string() ? value.get<std::string>() : core::json_compact(value);
}

std::optional<std::int64_t> decimal(std::string_view digits) {
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::int64_t build_number(const Json& build) {
    if (build.is_null()) return 0;
    if (build.is_number_integer() && !(build.is_number_unsigned() && build.get<std::uint64_t>() > INT64_MAX)) {
        return build.get<std::int64_t>();
    }
    if (build.is_string()) {
        const std::string text = core::trim(build.get<std::string>());
        if (text.empty()) return 0;
        if (const auto value = decimal(text)) return *value;
    }
    throw UpdateError(INVALID_MANIFEST);
}

const Json& member(const Json& object, const char* key) {
    static const Json absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

// A name as a file of the download folder: letters, digits, ".", "_" and "-" only, and never
// "." or "..", which would name the folder itself or its parent, on disk and on the server.
bool usable_name(const Json& name) {
    static const std::regex pattern("[A-Za-z0-9._-]{1,120}");
    if (!name.is_string()) return false;
    const std::string& text = name.get_ref<const std::string&>();
    return text != "." && text != ".." && std::regex_match(text, pattern);
}

bool usable_sha256(const Json& sha) {
    static const std::regex pattern("[0-9a-f]{64}");
    return std::regex_match(as_text(sha), pattern);
}

std::string guessed_kind(const Json& name) {
    if (!name.is_string()) return {};
    const std::string text = name.get<std::string>();
    if (text.ends_with("_Setup.exe")) return "installer";
    if (text.ends_with(".zip")) return "portable";
    if (text.ends_with(".deb")) return std::string(DEB_KIND);
    if (core::lower(text) == "veldan.exe") return "exe";
    return {};
}

std::uint64_t published_size(const Json& bytes) {
    if (bytes.is_null()) return 0;
    if (bytes.is_number_unsigned()) return bytes.get<std::uint64_t>();
    if (bytes.is_number_integer() && bytes.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(bytes.get<std::int64_t>());
    throw UpdateError(INVALID_MANIFEST);
}

}  // namespace

VersionKey version_key(const Json& version, const Json& build) {
    static const std::regex numbers(R"(([0-9]+)\.([0-9]+)\.([0-9]+))");
    const std::string text = as_text(version);
    std::smatch match;
    if (!std::regex_search(text, match, numbers)) throw UpdateError(INVALID_VERSION + ("'" + text + "'"));
    VersionKey key{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = decimal(match.str(i + 1));
        if (!value) throw UpdateError(INVALID_VERSION + ("'" + text + "'"));
        key[i] = *value;
    }
    key[3] = build_number(build);
    return key;
}

std::string label(const Json& info) {
    return core::release_label(as_text(member(info, "version")), build_number(member(info, "build")));
}

Json read_manifest(const std::string& body, const std::string& url) {
    Json manifest;
    try {
        manifest = core::json_parse(body);
    } catch (const nlohmann::json::exception& error) {
        throw UpdateError("Manifesto de atualização ilegível em " + url + " (" + error.what() + ")");
    }
    if (!manifest.is_object() || !member(manifest, "files").is_array()) throw UpdateError(INVALID_MANIFEST);
    if (!manifest.contains("build")) {
        static const std::regex version_and_build(R"(([0-9]+\.[0-9]+\.[0-9]+)[^0-9]+([0-9]+))");
        const std::string text = as_text(member(manifest, "version"));
        std::smatch match;
        if (!std::regex_search(text, match, version_and_build)) throw UpdateError(NO_VERSION);
        const auto build = decimal(match.str(2));
        if (!build) throw UpdateError(NO_VERSION);
        manifest["version"] = match.str(1);
        manifest["build"] = *build;
    }
    version_key(member(manifest, "version"), member(manifest, "build"));
    manifest["base_url"] = url.substr(0, url.rfind('/') + 1);
    return manifest;
}

std::string release_notes(const Json& manifest) {
    const std::u32string notes = core::to_code_points(as_text(member(manifest, "notes")));
    return core::from_code_points(std::u32string_view(notes).substr(0, MAX_NOTES));
}

UpdateFileEntry pick_file(const Json& manifest, std::string_view install_kind) {
    const std::string wanted = install_kind == "installed" ? "installer"
                               : install_kind == DEB_KIND  ? std::string(DEB_KIND)
                                                           : "exe";
    for (const Json& entry : member(manifest, "files")) {
        if (!entry.is_object()) continue;
        std::string kind = as_text(member(entry, "kind"));
        if (kind.empty()) kind = guessed_kind(member(entry, "name"));
        if (kind != wanted) continue;
        if (!usable_name(member(entry, "name")) || !usable_sha256(member(entry, "sha256"))) throw UpdateError(BAD_ENTRY);
        return {kind, entry["name"].get<std::string>(), published_size(member(entry, "bytes")),
                as_text(entry["sha256"])};
    }
    throw UpdateError(wanted == DEB_KIND ? NO_DEB_PACKAGE : NO_PACKAGE);
}

std::string download_folder_name(const Json& manifest) {
    const VersionKey key = version_key(member(manifest, "version"), member(manifest, "build"));
    char name[128];
    std::snprintf(name, sizeof name, "v%lld.%lld.%lld_build_%04lld", static_cast<long long>(key[0]),
                  static_cast<long long>(key[1]), static_cast<long long>(key[2]), static_cast<long long>(key[3]));
    return name;
}

}  // namespace veldan::maintenance
