#pragma once
// The published release manifest: reading it, comparing versions, choosing the package.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace veldan::maintenance {

// Major, minor, patch, build; compared element by element.
using VersionKey = std::array<std::int64_t, 4>;

// The first three dot-separated numbers anywhere in `version`, then `build` (absent, null,
// empty or zero count as 0). Throws UpdateError "Versão inválida no manifesto: '…'" when the
// version has no such numbers.
VersionKey version_key(const core::Json& version, const core::Json& build);

// "v0.12.0 (build 0008)" from an object's `version` and `build`.
std::string label(const core::Json& info);

// The manifest in `body`, fetched from `url`: checked, `version` and `build` completed from the
// version text when the build is missing, and `base_url` added. Throws UpdateError.
core::Json read_manifest(const std::string& body, const std::string& url);

// The manifest's release notes as the page gets them: at most 6000 characters.
std::string release_notes(const core::Json& manifest);

// A program installed by the system's Debian package: both its install kind and the kind of
// the manifest entry it takes (a name ending in ".deb" when the entry names no kind).
inline constexpr std::string_view DEB_KIND = "deb";

struct UpdateFileEntry {
    std::string kind;
    std::string name;
    // 0 when the size is not published.
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The package the install kind wants ("installer" for "installed", "deb" for "deb", "exe"
// otherwise). Throws
// UpdateError when there is none, or when the first one found has an unusable name or hash.
UpdateFileEntry pick_file(const core::Json& manifest, std::string_view install_kind);

// The folder a version's files go to inside "atualizacoes", as v0.12.0_build_0008; made from the
// parsed numbers alone, so that no text of the manifest becomes part of a path.
std::string download_folder_name(const core::Json& manifest);

}  // namespace veldan::maintenance
