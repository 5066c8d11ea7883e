#include "tools/release_tool.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "git_repo.hpp"
#include "support/temp_dir.hpp"
#include "tools/release_version.hpp"

namespace veldan::tools {
namespace {

using testing::GitRepo;
using testing::read_file;
using testing::write_file;

constexpr const char* EXE = "out/veldan";

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string release_json(const std::string& version, std::int64_t build, const std::string& commit) {
    return core::json_pretty(core::Json{{"version", version}, {"build", build}, {"commit", commit}}) + "\n";
}

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// A project whose previous release, 0.11.2 build 7, is its first commit.
class ReleaseProject : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(repo / "version_info.txt", "VSVersionInfo(ffi=FixedFileInfo(filevers=(0, 11, 2, 7), prodvers=(0, 11, 2, 7)),\n"
                                              "StringStruct(u'FileVersion', u'0.11.2'), StringStruct(u'ProductVersion', u'0.11.2'))\n");
        write_file(repo / ".gitignore", "out/\ndist/\n");
        base = repo.commit_all("feat: início");
        // Left uncommitted, as right after a preparation: generated files may be.
        write_file(repo / "release.json", release_json("0.11.2", 7, base));
        write_file(repo / EXE, "executável\n");
    }

    ReleaseTool tool() const { return ReleaseTool(repo.path(), EXE); }

    GitRepo repo;
    std::string base;
};

TEST_F(ReleaseProject, FeatureAndFixGiveTheNextMinorAndBuild) {
    const std::string feat = repo.commit("feat: tela nova\n\ncom corpo");
    const std::string fix = repo.commit("fix: corrige cópia");
    const core::ReleaseInfo info = tool().plan();
    EXPECT_EQ(info.version, "0.12.0");
    EXPECT_EQ(info.build, 8);
    EXPECT_EQ(info.commit, fix);
    EXPECT_EQ(info.date, today());
    EXPECT_EQ(info.commits, (std::vector<core::ReleaseCommit>{{feat, "feat: tela nova\n\ncom corpo"}, {fix, "fix: corrige cópia"}}));
}

struct HistoryCase {
    const char* name;
    std::vector<std::string> messages;
    const char* version;  // nullptr: refused with `error`
    const char* error;
};

TEST_F(ReleaseProject, TableOfHistories) {
    const HistoryCase cases[] = {
        {"breaking_fix", {"fix: muda\n\nBREAKING CHANGE: formato"}, "1.0.0", nullptr},
        {"break_kind", {"break: remove opção"}, "1.0.0", nullptr},
        {"no_new_commits", {}, "0.11.3", nullptr},
        {"only_improvements", {"perf: a", "refactor: b", "improve: c"}, "0.11.3", nullptr},
        {"capitalised_kind", {"feat: a", "Fix: b"}, nullptr, "Commit fora do padrão: Fix: b"},
        {"two_blanks", {"fix:  b"}, nullptr, "Commit fora do padrão: fix:  b"},
        {"empty_message", {""}, nullptr, "Commit fora do padrão: "},
    };
    for (const HistoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        repo.git({"reset", "-q", "--hard", base});
        for (const std::string& message : c.messages) repo.commit(message);
        if (c.version) {
            const core::ReleaseInfo info = tool().plan();
            EXPECT_EQ(info.version, c.version);
            EXPECT_EQ(info.build, 8);
            EXPECT_EQ(info.commits.size(), c.messages.size());
        } else {
            EXPECT_EQ(error_of([&] { tool().plan(); }), c.error);
        }
    }
}

TEST_F(ReleaseProject, MessageThatIsNotUtf8IsKeptReadableNotFatal) {
    repo.commit("fix: caf\xe9 \xff");
    const core::ReleaseInfo info = tool().plan();
    // git may convert it from Latin-1; either way the record must be UTF-8 for the JSON file.
    EXPECT_TRUE(core::is_valid_utf8(info.commits.back().message));
    EXPECT_EQ(info.commits.back().message.rfind("fix: caf", 0), 0u);
    EXPECT_NO_THROW(core::json_pretty(core::Json(info)));
}

TEST_F(ReleaseProject, MergeCommitWithGitsDefaultMessageIsRefused) {
    repo.git({"checkout", "-q", "-b", "topic"});
    repo.commit("feat: no ramo");
    repo.git({"checkout", "-q", "main"});
    repo.commit("fix: na principal");
    repo.git({"merge", "-q", "--no-ff", "--no-edit", "topic"});
    EXPECT_EQ(error_of([&] { tool().plan(); }), "Commit fora do padrão: Merge branch 'topic'");
}

TEST_F(ReleaseProject, BuildAtTheSixteenBitLimitIsRefused) {
    write_file(repo / "release.json", release_json("0.1.0", 65535, base));
    EXPECT_EQ(error_of([&] { tool().plan(); }), "Versão excede os limites dos recursos Windows.");
    write_file(repo / "release.json", release_json("0.1.0", INT64_MAX, base));
    EXPECT_EQ(error_of([&] { tool().plan(); }), "Versão excede os limites dos recursos Windows.");
    write_file(repo / "release.json", release_json("0.1.0", 65534, base));
    EXPECT_EQ(tool().plan().build, 65535);
}

TEST_F(ReleaseProject, BadPreviousRecordIsAClearErrorBeforeGitSeesIt) {
    struct Case {
        std::string record;
        std::string error_start;
    };
    const Case cases[] = {
        {release_json("0.11", 7, base), "Versão inválida em release.json: \"0.11\""},
        {release_json("0.11.2", -1, base), "Número de build inválido em release.json: -1."},
        // A record's commit goes to git: an option smuggled in there must never reach it.
        {release_json("0.11.2", 7, "--output=/tmp/x"), "Commit da versão anterior inválido em release.json: \"--output=/tmp/x\"."},
        {release_json("0.11.2", 7, ""), "Commit da versão anterior inválido em release.json: \"\"."},
        {"{\"version\": \"0.11.2\"", "Registro de versão inválido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        write_file(repo / "release.json", c.record);
        const std::string error = error_of([&] { tool().plan(); });
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
}

TEST_F(ReleaseProject, PreviousCommitNotInTheHistoryFailsAsGit) {
    repo.git({"checkout", "-q", "--orphan", "other"});
    const std::string unrelated = repo.commit("feat: outra história");
    repo.git({"checkout", "-q", "main"});
    write_file(repo / "release.json", release_json("0.11.2", 7, unrelated));
    EXPECT_EQ(error_of([&] { tool().plan(); }).rfind("Versionamento exige histórico Git válido. ", 0), 0u);
}

TEST(ReleaseWithoutRecord, FirstVersionComesFromTheVersionResourceAndWholeHistory) {
    GitRepo repo;
    write_file(repo / "version_info.txt", "filevers=(2, 3, 4, 40)\nprodvers=(9, 9, 9, 9)\n");
    const std::string first = repo.commit_all("fix: primeiro");
    repo.commit("feat: segundo");
    const core::ReleaseInfo info = ReleaseTool(repo.path(), EXE).plan();
    EXPECT_EQ(info.version, "2.4.0");
    EXPECT_EQ(info.build, 41);
    ASSERT_EQ(info.commits.size(), 2u);
    EXPECT_EQ(info.commits[0].sha, first);
}

TEST(ReleaseWithoutRecord, MissingOrUnreadableVersionResourceCannotBeImported) {
    for (const char* content : {static_cast<const char*>(nullptr), "", "filevers=(1, 2, x, 4)"}) {
        GitRepo repo;
        if (content) write_file(repo / "version_info.txt", content);
        repo.commit_all("fix: a");
        EXPECT_EQ(error_of([&] { ReleaseTool(repo.path(), EXE).plan(); }), "Não foi possível importar a versão existente.");
    }
}

TEST(ReleaseWithoutRecord, FolderWithoutGitHistoryFailsWithGitsOwnText) {
    testing::TempDir dir;
    const std::string error = error_of([&] { ReleaseTool(dir.path(), EXE).plan(); });
    EXPECT_EQ(error.rfind("Versionamento exige histórico Git válido. fatal: ", 0), 0u) << error;
    GitRepo empty;
    EXPECT_EQ(error_of([&] { ReleaseTool(empty.path(), EXE).plan(); }).rfind("Versionamento exige histórico Git válido. ", 0), 0u);
}

TEST_F(ReleaseProject, PreviewWritesNothingAndMatchesWhatPrepareWrites) {
    repo.commit("feat: tela nova");
    const auto tree_before = testing::list_tree(repo.path());
    const std::string record_before = read_file(repo / "release.json");
    const core::ReleaseInfo preview = tool().plan();
    EXPECT_EQ(testing::list_tree(repo.path()), tree_before);
    EXPECT_EQ(read_file(repo / "release.json"), record_before);

    EXPECT_EQ(tool().prepare(), preview);
    EXPECT_EQ(read_file(repo / "release.json"), core::json_pretty(core::Json(preview)) + "\n");
    EXPECT_EQ(core::read_release(repo / "release.json"), preview);
}

TEST_F(ReleaseProject, PrepareWritesTheFourGeneratedFiles) {
    write_file(repo / "CHANGELOG.md", "## v0.11.2 (build 0007) - 2026-01-01\n\nantigo\n");
    const std::string feat = repo.commit_all("feat: tela nova");
    const core::ReleaseInfo info = tool().prepare();
    EXPECT_EQ(read_file(repo / "version_info.txt"),
              "VSVersionInfo(ffi=FixedFileInfo(filevers=(0, 12, 0, 8), prodvers=(0, 12, 0, 8)),\n"
              "StringStruct(u'FileVersion', u'v0.12.0 (build 0008)'), StringStruct(u'ProductVersion', u'v0.12.0 (build 0008)'))\n");
    EXPECT_EQ(read_file(repo / "installer/version.iss"), installer_defines(info));
    EXPECT_EQ(read_file(repo / "CHANGELOG.md"), changelog_entry(info) + "## v0.11.2 (build 0007) - 2026-01-01\n\nantigo\n");
    EXPECT_NE(changelog_entry(info).find("- tela nova (`" + feat + "`)"), std::string::npos);
    // No temporary file is left behind.
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}),
              " M CHANGELOG.md\n M release.json\n M version_info.txt\n?? installer/version.iss");
}

TEST_F(ReleaseProject, PrepareTwiceWithoutCommittingRaisesTwice) {
    const core::ReleaseInfo first = tool().prepare();
    const core::ReleaseInfo second = tool().prepare();
    EXPECT_EQ(std::make_pair(first.version, first.build), std::make_pair(std::string("0.11.3"), std::int64_t{8}));
    EXPECT_EQ(std::make_pair(second.version, second.build), std::make_pair(std::string("0.11.4"), std::int64_t{9}));
    EXPECT_EQ(second.commit, repo.head());
    EXPECT_TRUE(second.commits.empty());
    const std::string changelog = read_file(repo / "CHANGELOG.md");
    EXPECT_EQ(changelog, changelog_entry(second) + changelog_entry(first));
    EXPECT_NE(changelog.find("- Recompilação do commit `" + repo.head() + "`."), std::string::npos);
}

TEST_F(ReleaseProject, UncommittedWorkOutsideTheGeneratedFilesBlocksPreparation) {
    write_file(repo / "CHANGELOG.md", "rascunho\n");
    write_file(repo / "installer/version.iss", "rascunho\n");
    write_file(repo / "notas.txt", "novo\n");
    write_file(repo / "version_info.txt", read_file(repo / "version_info.txt") + "# editado\n");
    write_file(repo / ".gitignore", "out/\n");
    const std::string before = read_file(repo / "release.json");
    EXPECT_EQ(error_of([&] { tool().prepare(); }),
              "Registre as alterações em commits estruturados antes de compilar:\n"
              " M .gitignore\n"
              "?? notas.txt");
    EXPECT_EQ(read_file(repo / "release.json"), before);
    EXPECT_EQ(read_file(repo / "CHANGELOG.md"), "rascunho\n");

    // Changes to the generated files alone are fine.
    repo.git({"checkout", "--", ".gitignore"});
    std::filesystem::remove(repo / "notas.txt");
    EXPECT_EQ(tool().prepare().build, 8);
}

TEST_F(ReleaseProject, MissingVersionResourceIsNamedAndNothingIsWritten) {
    std::filesystem::remove(repo / "version_info.txt");
    repo.commit_all("fix: sem recurso de versão");
    const std::string before = read_file(repo / "release.json");
    EXPECT_EQ(error_of([&] { tool().prepare(); }).rfind("version_info.txt não encontrado", 0), 0u);
    EXPECT_EQ(read_file(repo / "release.json"), before);
    EXPECT_FALSE(std::filesystem::exists(repo / "CHANGELOG.md"));
}

TEST_F(ReleaseProject, ExecutableIsCheckedAgainstItsRecordAndTheRelease) {
    tool().prepare();
    tool().record_executable();
    const std::string text = read_file(repo / "dist/build-manifest.json");
    EXPECT_EQ(text, core::json_pretty(core::Json{{"version", "0.11.3"}, {"build", 8}, {"commit", repo.head()},
                                                 {"sha256", core::sha256_hex("executável\n")}}));
    EXPECT_NO_THROW(tool().verify_executable());

    write_file(repo / EXE, "recompilado sem registrar\n");
    EXPECT_EQ(error_of([&] { tool().verify_executable(); }), "Executável alterado após a compilação.");

    tool().record_executable();
    EXPECT_NO_THROW(tool().verify_executable());
    tool().prepare();
    EXPECT_EQ(error_of([&] { tool().verify_executable(); }),
              "Executável não corresponde à versão atual. Compile novamente antes de gerar o instalador.");
}

TEST_F(ReleaseProject, RecordMissingAMemberOrUnreadableIsAnErrorNotACrash) {
    tool().prepare();
    tool().record_executable();
    core::Json record = core::json_parse(read_file(repo / "dist/build-manifest.json"));
    record.erase("commit");
    write_file(repo / "dist/build-manifest.json", core::json_pretty(record));
    EXPECT_EQ(error_of([&] { tool().verify_executable(); }),
              "Executável não corresponde à versão atual. Compile novamente antes de gerar o instalador.");
    write_file(repo / "dist/build-manifest.json", "[1, 2");
    EXPECT_EQ(error_of([&] { tool().verify_executable(); }).rfind("Registro da compilação inválido", 0), 0u);
    std::filesystem::remove(repo / "dist/build-manifest.json");
    EXPECT_NE(error_of([&] { tool().verify_executable(); }), "(no error)");
}

}  // namespace
}  // namespace veldan::tools
