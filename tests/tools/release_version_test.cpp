#include "tools/release_version.hpp"

#include <gtest/gtest.h>

namespace veldan::tools {
namespace {

struct NextCase {
    const char* name;
    const char* previous;
    std::vector<std::string> messages;
    const char* expected;
};

TEST(NextVersion, KindsDecideWhichNumberRises) {
    const NextCase cases[] = {
        {"feature_and_fix", "0.11.2", {"feat: tela nova", "fix: corrige cópia"}, "0.12.0"},
        {"fixes_only", "0.11.2", {"fix: a", "improve: b", "perf: c", "refactor: d"}, "0.11.3"},
        {"no_commits", "0.11.2", {}, "0.11.3"},
        {"break_kind", "0.11.2", {"feat: a", "break: remove opção"}, "1.0.0"},
        {"breaking_body_of_a_fix", "0.11.2", {"fix: a\n\nBREAKING CHANGE: formato novo"}, "1.0.0"},
        {"breaking_mark_needs_upper_case", "0.11.2", {"fix: a\n\nbreaking change"}, "0.11.3"},
        {"multi_digit_parts", "9.99.999", {"fix: a"}, "9.99.1000"},
    };
    for (const NextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_version(c.previous, c.messages), c.expected);
    }
}

TEST(NextVersion, FirstLineOutsideTheRuleIsRefusedByName) {
    const char* lines[] = {
        "Feat: capitalised kind",
        "feat:no blank",
        "feat:  two blanks",
        "feat: ",
        "feat:",
        "docs: unknown kind",
        "Merge branch 'topic'",
        "",
        "fix : blank before the colon",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        try {
            next_version("1.0.0", {"fix: fine", std::string(line) + "\n\ncorpo"});
            ADD_FAILURE() << "accepted";
        } catch (const ReleaseError& error) {
            EXPECT_EQ(std::string(error.what()), "Commit fora do padrão: " + std::string(line));
        }
    }
}

TEST(ParseVersion, MalformedTextIsAClearErrorNamingItsOrigin) {
    for (const char* text : {"", "1.2", "1.2.3.4", "1..3", "a.b.c", "1.2.-3", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0",
                             "9223372036854775807.0.0"}) {
        SCOPED_TRACE(text);
        try {
            parse_version(text, "release.json");
            ADD_FAILURE() << "accepted";
        } catch (const ReleaseError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Versão inválida em release.json: \"" + std::string(text) + "\"", 0), 0u)
                << error.what();
        }
    }
    EXPECT_EQ(parse_version("10.0.7", "x"), (Version{10, 0, 7}));
}

TEST(WindowsLimits, EachPartAndTheBuildFitSixteenBits) {
    EXPECT_NO_THROW(check_windows_limits({65535, 65535, 65535}, 65535));
    for (const auto& [version, build] : std::vector<std::pair<Version, std::int64_t>>{
             {{65536, 0, 0}, 1}, {{0, 65536, 0}, 1}, {{0, 0, 65536}, 1}, {{0, 1, 0}, 65536}}) {
        EXPECT_THROW(check_windows_limits(version, build), ReleaseError);
    }
}

core::ReleaseInfo release(std::vector<core::ReleaseCommit> commits) {
    return {"0.12.0", 8, "abc123", std::move(commits), "2026-03-04"};
}

TEST(ChangelogEntry, ListsEachCommitUnderItsGroupOldestFirst) {
    const std::string entry = changelog_entry(release({
        {"s1", "feat: tela nova\n\ncorpo"},
        {"s2", "fix: corrige cópia"},
        {"s3", "perf: mais rápido"},
        {"s4", "fix: muda formato\n\nBREAKING CHANGE: arquivos antigos"},
        {"s5", "feat: outra: com dois pontos"},
        {"s6", "refactor: arruma"},
    }));
    EXPECT_EQ(entry,
              "## v0.12.0 (build 0008) - 2026-03-04\n\n"
              "### \U0001F4A5 Breaking Changes\n\n- muda formato (`s4`)\n\n"
              "### \u2728 Features\n\n- tela nova (`s1`)\n- outra: com dois pontos (`s5`)\n\n"
              "### \U0001F41B Fixes\n\n- corrige cópia (`s2`)\n\n"
              "### \u26A1 Improvements\n\n- mais rápido (`s3`)\n- arruma (`s6`)\n\n");
}

TEST(ChangelogEntry, RebuildWithoutCommitsKeepsEmptyGroupsAndNamesTheCommit) {
    EXPECT_EQ(changelog_entry(release({})),
              "## v0.12.0 (build 0008) - 2026-03-04\n\n"
              "### \U0001F4A5 Breaking Changes\n\n\n"
              "### \u2728 Features\n\n\n"
              "### \U0001F41B Fixes\n\n\n"
              "### \u26A1 Improvements\n\n\n"
              "- Recompilação do commit `abc123`.\n\n");
}

// The shape the packaging step reads for the Windows version resource.
constexpr const char* VERSION_INFO = R"(# UTF-8
VSVersionInfo(
  ffi=FixedFileInfo(
    filevers=(0, 11, 2, 7),
    prodvers=(0,11,2,7),
    mask=0x3f,
  ),
  kids=[
    StringFileInfo([StringTable(u'041604B0', [
      StringStruct(u'CompanyName', u'VELDAN'),
      StringStruct(u'FileVersion', u'v0.11.2 (build 0007)'),
      StringStruct(u'InternalName', u'FileVersion'),
      StringStruct(u'ProductVersion', u'0.11.2')])]),
    VarFileInfo([VarStruct(u'Translation', [1046, 1200])])
  ]
)
)";

TEST(VersionInfo, RewritesOnlyTheVersionsAndVersionStrings) {
    EXPECT_EQ(rewrite_version_info(VERSION_INFO, {0, 12, 0, 8}, "v0.12.0 (build 0008)"),
              R"(# UTF-8
VSVersionInfo(
  ffi=FixedFileInfo(
    filevers=(0, 12, 0, 8),
    prodvers=(0, 12, 0, 8),
    mask=0x3f,
  ),
  kids=[
    StringFileInfo([StringTable(u'041604B0', [
      StringStruct(u'CompanyName', u'VELDAN'),
      StringStruct(u'FileVersion', u'v0.12.0 (build 0008)'),
      StringStruct(u'InternalName', u'FileVersion'),
      StringStruct(u'ProductVersion', u'v0.12.0 (build 0008)')])]),
    VarFileInfo([VarStruct(u'Translation', [1046, 1200])])
  ]
)
)");
}

TEST(VersionInfo, FindsTheFirstNumericFileVersion) {
    using Quad = std::array<std::int64_t, 4>;
    EXPECT_EQ(find_file_version(VERSION_INFO), (Quad{0, 11, 2, 7}));
    EXPECT_EQ(find_file_version("filevers=(1,2,3,4)"), (Quad{1, 2, 3, 4}));
    EXPECT_EQ(find_file_version("filevers=(a, b, c, d)\nfilevers=(5,  6, 7, 8)"), (Quad{5, 6, 7, 8}));
    for (const char* text : {"", "prodvers=(1, 2, 3, 4)", "filevers=(1, 2, 3)", "filevers=(99999999999999999999, 0, 0, 1)"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(find_file_version(text).has_value());
    }
}

TEST(InstallerDefines, FourLinesWithPaddedBuildAndFileVersion) {
    EXPECT_EQ(installer_defines(release({})),
              "#define MyAppVersion \"0.12.0\"\n"
              "#define MyBuild \"0008\"\n"
              "#define MyVersionLabel \"v0.12.0 (build 0008)\"\n"
              "#define MyFileVersion \"0.12.0.8\"\n");
    EXPECT_EQ(padded_build(12345), "12345");
}

}  // namespace
}  // namespace veldan::tools
