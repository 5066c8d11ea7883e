#pragma once
// The pure rules of a release: which commit messages count, how the kinds raise the version,
// and the text of each generated file. Nothing here touches git or the disk.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/release.hpp"

namespace veldan::tools {

// Every failure of the release tool; the message is the finished Portuguese text.
class ReleaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each part of a Windows version resource is a 16-bit number.
inline constexpr std::int64_t MAX_VERSION_PART = 65535;

struct Version {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    std::string text() const;
    bool operator==(const Version&) const = default;
};

// "1.2.3": three decimal numbers joined by dots. `origin` names where the text came from in
// the error for anything else.
Version parse_version(std::string_view text, std::string_view origin);

// The kind of a first line that follows the commit rule ("feat", "fix", ...), or nothing.
std::optional<std::string> commit_kind(std::string_view first_line);
std::string_view first_line(std::string_view message);
bool is_breaking(std::string_view message);

// The version after `previous` for these messages; fails on a message outside the rule.
std::string next_version(std::string_view previous, const std::vector<std::string>& messages);

// The build number with at least four digits, zero-padded.
std::string padded_build(std::int64_t build);

// Fails when a version part or the build does not fit a Windows version resource.
void check_windows_limits(const Version& version, std::int64_t build);

// The changelog text for one release, ending with one line break; a release without new
// commits names the commit it was rebuilt from.
std::string changelog_entry(const core::ReleaseInfo& data);

// The first numeric file version of a version resource description, as (a, b, c, d).
std::optional<std::array<std::int64_t, 4>> find_file_version(std::string_view version_info);
// The description with its numeric versions set to `quad` and its version strings to `label`.
std::string rewrite_version_info(std::string_view version_info, const std::array<std::int64_t, 4>& quad,
                                 std::string_view label);
// The installer's version include, four lines.
std::string installer_defines(const core::ReleaseInfo& data);

// Line breaks as the platform writes text files.
std::string platform_text(std::string_view text);

}  // namespace veldan::tools
