#include "tools/release_version.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

namespace veldan::tools {
namespace {

constexpr std::array<std::string_view, 6> KINDS = {"feat", "fix", "improve", "perf", "refactor", "break"};
constexpr std::string_view BREAKING_MARK = "BREAKING CHANGE";

struct Group {
    std::string_view heading;
    std::vector<std::string_view> kinds;
};

// Headings in the order the entry lists them; a breaking commit goes to the first only.
const std::array<Group, 4>& groups() {
    static const std::array<Group, 4> table = {{
        {"\U0001F4A5 Breaking Changes", {"break"}},
        {"\u2728 Features", {"feat"}},
        {"\U0001F41B Fixes", {"fix"}},
        {"\u26A1 Improvements", {"improve", "perf", "refactor"}},
    }};
    return table;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Nine digits at most: far beyond any real version, and a number that can still rise by one.
std::optional<std::int64_t> parse_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string padded_build(std::int64_t build) {
    std::string digits = std::to_string(build);
    return digits.size() >= 4 ? digits : std::string(4 - digits.size(), '0') + digits;
}

std::string Version::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Version parse_version(std::string_view text, std::string_view origin) {
    std::array<std::int64_t, 3> parts{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = i + 1 < parts.size() ? text.find('.', start) : text.size();
        const auto part = dot == std::string_view::npos ? std::nullopt : parse_number(text.substr(start, dot - start));
        if (!part) {
            throw ReleaseError("Versão inválida em " + std::string(origin) + ": \"" + std::string(text) +
                               "\". Use o formato maior.menor.correção, como 1.4.2.");
        }
        parts[i] = *part;
        start = dot + 1;
    }
    return {parts[0], parts[1], parts[2]};
}

std::string_view first_line(std::string_view message) { return message.substr(0, message.find('\n')); }

bool is_breaking(std::string_view message) { return message.find(BREAKING_MARK) != std::string_view::npos; }

std::optional<std::string> commit_kind(std::string_view line) {
    for (std::string_view kind : KINDS) {
        if (line.size() > kind.size() + 2 && line.starts_with(kind) && line.substr(kind.size(), 2) == ": " &&
            !is_blank(line[kind.size() + 2]) && line.find('\n') == std::string_view::npos) {
            return std::string(kind);
        }
    }
    return std::nullopt;
}

std::string next_version(std::string_view previous, const std::vector<std::string>& messages) {
    bool breaking = false;
    bool feature = false;
    for (const std::string& message : messages) {
        const std::string_view line = first_line(message);
        const auto kind = commit_kind(line);
        if (!kind) throw ReleaseError("Commit fora do padrão: " + std::string(line));
        breaking = breaking || *kind == "break" || is_breaking(message);
        feature = feature || *kind == "feat";
    }
    Version version = parse_version(previous, core::RELEASE_FILE);
    if (breaking) {
        version = {version.major + 1, 0, 0};
    } else if (feature) {
        version = {version.major, version.minor + 1, 0};
    } else {
        version.patch += 1;
    }
    return version.text();
}

void check_windows_limits(const Version& version, std::int64_t build) {
    for (std::int64_t part : {version.major, version.minor, version.patch, build}) {
        if (part > MAX_VERSION_PART) throw ReleaseError("Versão excede os limites dos recursos Windows.");
    }
}

std::string changelog_entry(const core::ReleaseInfo& data) {
    std::string text = "## " + core::release_label(data.version, data.build) + " - " + data.date + "\n\n";
    for (const Group& group : groups()) {
        text += "### " + std::string(group.heading) + "\n\n";
        for (const core::ReleaseCommit& commit : data.commits) {
            const std::string_view line = first_line(commit.message);
            const std::size_t colon = line.find(": ");
            const std::string_view kind = line.substr(0, colon);
            const bool breaking_group = group.kinds.front() == "break";
            const bool belongs = is_breaking(commit.message)
                                     ? breaking_group
                                     : std::find(group.kinds.begin(), group.kinds.end(), kind) != group.kinds.end();
            if (!belongs) continue;
            const std::string_view subject = colon == std::string_view::npos ? line : line.substr(colon + 2);
            text += "- " + std::string(subject) + " (`" + commit.sha + "`)\n";
        }
        text += "\n";
    }
    if (data.commits.empty()) text += "- Recompilação do commit `" + data.commit + "`.\n\n";
    return text;
}

std::optional<std::array<std::int64_t, 4>> find_file_version(std::string_view version_info) {
    static const std::regex pattern(R"(\bfilevers\s*=\s*\(\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)\s*\))");
    const std::string text(version_info);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern); match != std::sregex_iterator();
         ++match) {
        std::array<std::int64_t, 4> quad{};
        bool numeric = true;
        for (std::size_t i = 0; i < quad.size() && numeric; ++i) {
            const auto value = parse_number((*match)[i + 1].str());
            numeric = value.has_value();
            if (value) quad[i] = *value;
        }
        if (numeric) return quad;
    }
    return std::nullopt;
}

std::string rewrite_version_info(std::string_view version_info, const std::array<std::int64_t, 4>& quad,
                                 std::string_view label) {
    static const std::regex numeric(R"(\b(filevers|prodvers)\s*=\s*\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*,\s*\d+\s*\))");
    // StringStruct(u'FileVersion', u'0.11.2'): the key in either quote, then the value's quotes.
    static const std::regex strings(R"(((['"])(?:FileVersion|ProductVersion)\2\s*,\s*u?)(['"])[^'"]*\3)");
    const std::string numbers = "$1=(" + std::to_string(quad[0]) + ", " + std::to_string(quad[1]) + ", " +
                                std::to_string(quad[2]) + ", " + std::to_string(quad[3]) + ")";
    const std::string with_numbers = std::regex_replace(std::string(version_info), numeric, numbers);
    return std::regex_replace(with_numbers, strings, "$1$3" + std::string(label) + "$3");
}

std::string installer_defines(const core::ReleaseInfo& data) {
    const Version version = parse_version(data.version, core::RELEASE_FILE);
    return "#define MyAppVersion \"" + data.version + "\"\n" +
           "#define MyBuild \"" + padded_build(data.build) + "\"\n" +
           "#define MyVersionLabel \"" + core::release_label(data.version, data.build) + "\"\n" +
           "#define MyFileVersion \"" + version.text() + "." + std::to_string(data.build) + "\"\n";
}

std::string platform_text(std::string_view text) {
#ifdef _WIN32
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return std::string(text);
#endif
}

}  // namespace veldan::tools
