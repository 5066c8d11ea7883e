// The two release commands run as a developer runs them, against real repositories, a real
// osslsigncode and a stand-in signing program that records how it was called.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "core/release.hpp"
#include "core/sha256.hpp"
#include "git_repo.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"
#include "tools/process.hpp"
#include "tools/release_tool.hpp"

// POSIX leaves this declaration to the program. BackgroundSign hands it to posix_spawn, so the
// signer inherits the variables in force at that moment.
extern char** environ;

namespace veldan::tools {
namespace {

using testing::EnvVar;
using testing::read_file;
using testing::write_file;

// Compared with the whole standard output, so any extra line printed without a certificate fails
// the test.
constexpr const char* NOT_CONFIGURED =
    "Assinatura digital: nenhum certificado configurado (VELDAN_SIGN_*). Arquivos NÃO assinados.\n";

// The argument list is taken by value, so putting the program's path in front leaves the caller's
// list alone. Settings reach the command through the environment.
ProcessResult release(std::vector<std::string> args) {
    args.insert(args.begin(), VELDAN_RELEASE_BIN);
    return run_process(args);
}

ProcessResult sign(std::vector<std::string> args) {
    args.insert(args.begin(), VELDAN_SIGN_BIN);
    return run_process(args);
}

bool have_program(const std::string& name) {
    try {
        // With sh -c, the first word after the script becomes $0, so the name is passed as data
        // and not parsed as shell code. The status is 0 only when the shell finds the program.
        return run_process({"sh", "-c", "command -v \"$0\"", name}).status == 0;
    } catch (const std::exception&) {
        // A shell that cannot be started counts as "not installed", which makes the dependent
        // tests skip instead of fail.
        return false;
    }
}

TEST(ReleaseCommand, PreviewPrintsTheReleaseAndStatusesFollowTheOutcome) {
    testing::GitRepo repo;
    // Version 0.11.2, build 7. The "feat" commit below raises the middle number and resets the
    // last, and the build goes up by one: 0.12.0, build 8.
    write_file(repo / "version_info.txt", "filevers=(0, 11, 2, 7)\n");
    repo.commit_all("feat: início");
    // Points the command at the temporary repository; it must be set before release() runs because
    // the child reads it at start.
    EnvVar root("VELDAN_PROJECT_ROOT", repo.path().string());

    const ProcessResult preview = release({});
    ASSERT_EQ(preview.status, 0) << preview.err;
    const core::Json info = core::json_parse(preview.out);
    EXPECT_EQ(info["version"], "0.12.0");
    EXPECT_EQ(info["build"], 8);
    // Parsing and printing again must give the same bytes, which fixes the layout and the single
    // newline at the end.
    EXPECT_EQ(preview.out, core::json_pretty(info) + "\n");
    EXPECT_NE(preview.out.find("\"message\": \"feat: início\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(repo / "release.json"));

    // A known flag stands beside the unknown one, so the arguments must be checked as a whole
    // before any work: release.json may not appear.
    const ProcessResult unknown = release({"--prepare-build", "--bogus"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("uso: veldan-release"), std::string::npos);
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(repo / "release.json"));

    repo.commit("Fix: fora do padrão");
    // Status 1 marks a refused release and 2 a wrong command line. The commit's subject is quoted
    // back and nothing goes to standard output.
    const ProcessResult refused = release({"--prepare-build"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Commit fora do padrão: Fix: fora do padrão\n");
    EXPECT_EQ(refused.out, "");
}

// The program a Linux release records is this build's own desktop program, wherever the project
// lies: the test reads it and writes nothing outside its repository.
TEST(ReleaseCommand, PrepareThenVerifyTheRecordedExecutable) {
    testing::GitRepo repo;
    write_file(repo / "version_info.txt", "filevers=(0, 11, 2, 7)\n");
    // With dist ignored, git does not list the manifest written there later as an untracked file.
    write_file(repo / ".gitignore", "/dist/\n");
    repo.commit_all("feat: início");
    EnvVar root("VELDAN_PROJECT_ROOT", repo.path().string());
    const std::filesystem::path exe = default_executable();
    ASSERT_TRUE(exe.is_absolute()) << exe;
    // Taken before any command runs; the same hash is used for the recorded value and, at the end,
    // to show that the program itself was left unchanged.
    const std::string built_sha = core::sha256_hex(read_file(exe));

    const ProcessResult prepared = release({"--prepare-build"});
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(prepared.out, read_file(repo / "release.json"));
    // Runs after the preparation because the record is expected to carry build 8, the number just
    // prepared.
    const ProcessResult recorded = run_process({VELDAN_RECORD_BIN});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    core::Json record = core::json_parse(read_file(repo / "dist/build-manifest.json"));
    EXPECT_EQ(record["sha256"], built_sha);
    EXPECT_EQ(record["build"], 8);
    // Only the record lands in dist; the program is not copied there.
    EXPECT_EQ(testing::list_tree(repo / "dist"), std::vector<std::string>{"build-manifest.json"});

    // --verify-exe wins when both flags are given, and writes nothing.
    const ProcessResult verified = release({"--prepare-build", "--verify-exe"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "Executável e versão conferidos.\n");
    EXPECT_EQ(core::read_release(repo / "release.json").build, 8);

    // A record of some other program, as if the executable had changed since it was recorded.
    record["sha256"] = std::string(64, '0');
    write_file(repo / "dist/build-manifest.json", core::json_pretty(record, true));
    const ProcessResult changed = release({"--verify-exe"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, "Executável alterado após a compilação.\n");
    EXPECT_EQ(core::sha256_hex(read_file(exe)), built_sha);
}

// A stand-in for osslsigncode: records each call's arguments, and what the password file held
// and who could read it, then behaves like the real tool or fails as STANDIN_FAIL asks ("hang":
// half a signed copy, then waiting as for a time-stamping server that never answers).
constexpr const char* STAND_IN = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> "$STANDIN_LOG"; done
echo --- >> "$STANDIN_LOG"
if [ "$1" = sign ]; then
  while [ $# -gt 0 ]; do
    case "$1" in
      -readpass) cat "$2" > "$STANDIN_LOG.password"; stat -c %a "$2" > "$STANDIN_LOG.mode"; echo "$2" > "$STANDIN_LOG.passfile";;
      -in) in="$2";;
      -out) out="$2";;
    esac
    shift
  done
  if [ "$STANDIN_FAIL" = sign ]; then echo "erro na saída"; echo "detalhe no erro" >&2; printf 'meio' > "$out"; exit 1; fi
  if [ "$STANDIN_FAIL" = hang ]; then printf 'meio' > "$out"; echo "carimbando"; : > "$STANDIN_LOG.started"; exec sleep 30; fi
  { cat "$in"; printf 'ASSINADO'; } > "$out"
  exit 0
fi
if [ "$STANDIN_FAIL" = verify ]; then echo "  assinatura ruim  "; echo "ignorado" >&2; exit 1; fi
exit 0
)";

// Runs the real signing command with a shell script as its signing tool. Members are built in the
// order declared, so dir must come first: the variables after it are made from its path. They are
// destroyed in reverse, which keeps the folder in place until the variables are gone. Credentials
// and options a developer may have set are cleared, so that only the pfx and its password count.
class StandInSigning : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "tool", STAND_IN);
        // The command starts this file as a program, so it needs the execute bit.
        std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
        write_file(dir / "a.exe", "AAAA");
        write_file(dir / "b.exe", "BBBB");
    }
    // The script creates the log on its first call; until then this gives an empty text instead of
    // the exception read_file would throw.
    std::string log() const { return std::filesystem::exists(dir / "log") ? read_file(dir / "log") : ""; }

    testing::TempDir dir;
    EnvVar tool{"VELDAN_SIGNTOOL", (dir / "tool").string()};
    EnvVar log_path{"STANDIN_LOG", (dir / "log").string()};
    // This file is never created: the script only logs its path.
    EnvVar pfx{"VELDAN_SIGN_PFX", (dir / "c.pfx").string()};
    // The blank and the "@" show that the password arrives byte for byte, without being split or
    // quoted.
    EnvVar password{"VELDAN_SIGN_PASSWORD", "s3nh@ secreta"};
    EnvVar timestamp{"VELDAN_SIGN_TIMESTAMP", std::nullopt};
    EnvVar thumbprint{"VELDAN_SIGN_THUMBPRINT", std::nullopt};
    EnvVar dlib{"VELDAN_SIGN_DLIB", std::nullopt};
    EnvVar fail{"STANDIN_FAIL", std::nullopt};
};

TEST_F(StandInSigning, PasswordReachesTheToolOnlyThroughAPrivateFileRemovedAfterwards) {
    const ProcessResult result = sign({(dir / "a.exe").string(), (dir / "b.exe").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Assinado e conferido: a.exe\nAssinado e conferido: b.exe\n");
    // The script writes its input followed by ASSINADO, so AAAA becomes AAAAASSINADO. A second
    // signing of the same file would show as a second suffix.
    EXPECT_EQ(read_file(dir / "a.exe"), "AAAAASSINADO");
    EXPECT_EQ(read_file(dir / "b.exe"), "BBBBASSINADO");

    const std::string calls = log();
    // The log holds each argument of each call, so a password on a command line would show up
    // here. Searching for the part before the blank also catches a password split in two.
    EXPECT_EQ(calls.find("s3nh@"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-readpass\n"), std::string::npos);
    // The fixture clears the timestamp variable, so this is the default server in use. One
    // argument per line lets a search across newlines check that two arguments are neighbours.
    EXPECT_NE(calls.find("-ts\nhttp://timestamp.digicert.com\n"), std::string::npos);
    // Verification names a.exe itself, so it is the file in its final place that gets checked.
    EXPECT_NE(calls.find("verify\n-in\n" + (dir / "a.exe").string() + "\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "log.password"), "s3nh@ secreta");
    // The script took the mode while the tool was running: read and write for the owner, nothing
    // for others.
    EXPECT_EQ(read_file(dir / "log.mode"), "600\n");
    std::string passfile = read_file(dir / "log.passfile");
    // Drops the newline that echo added. With it the path would name no file, and the checks below
    // would pass even if the password were still on disk.
    passfile.pop_back();
    EXPECT_FALSE(std::filesystem::exists(passfile));
    // The password file lies in a folder of its own, which has to go as well. The script
    // overwrites log.passfile on each call, so this is the path used for b.exe.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(passfile).parent_path()));
    // Nothing but the signed files is left beside them.
    EXPECT_EQ(testing::list_tree(dir.path()),
              (std::vector<std::string>{"a.exe", "b.exe", "log", "log.mode", "log.passfile", "log.password", "tool"}));
}

TEST_F(StandInSigning, LinkedFileIsSignedWhereItLivesAndKeepsItsMode) {
    // Mode 0500 is not what a newly created file normally gets, so the last check fails if the
    // signed copy is put in place without the original's mode.
    std::filesystem::permissions(dir / "a.exe", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::filesystem::create_symlink(dir / "a.exe", dir / "link.exe");
    const ProcessResult result = sign({(dir / "link.exe").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Assinado e conferido: link.exe\n");
    // Moving the signed copy over the link's own name would turn the link into a regular file and
    // leave a.exe unsigned.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.exe"));
    EXPECT_EQ(read_file(dir / "a.exe"), "AAAAASSINADO");
    EXPECT_EQ(std::filesystem::status(dir / "a.exe").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
}

TEST_F(StandInSigning, FailuresNameTheFileAndQuoteTheTool) {
    struct Case {
        const char* fail;
        const char* error;
    };
    // A failed signing quotes both streams, standard output first. A failed verification quotes
    // standard output alone, with its outer blanks trimmed: the script's "ignorado" on standard
    // error must not appear.
    const Case cases[] = {
        {"sign", "Falha ao assinar a.exe: erro na saída\ndetalhe no erro\n"},
        {"verify", "Assinatura de a.exe não foi validada: assinatura ruim\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        // Gives each case the same start: by the time verification fails, the script has already
        // signed a copy.
        write_file(dir / "a.exe", "AAAA");
        EnvVar failing("STANDIN_FAIL", c.fail);
        const ProcessResult result = sign({(dir / "a.exe").string(), (dir / "b.exe").string()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
        // The first failure ends the run, so the second file is not touched.
        EXPECT_EQ(read_file(dir / "b.exe"), "BBBB");
    }
    // A failed signing leaves the original file as it was, with no partial copy beside it.
    write_file(dir / "a.exe", "AAAA");
    EnvVar failing("STANDIN_FAIL", "sign");
    // The result is dropped because only the files matter here. The script writes "meio" to its
    // output before failing, so there was a partial copy to clear away.
    sign({(dir / "a.exe").string()});
    EXPECT_EQ(read_file(dir / "a.exe"), "AAAA");
    EXPECT_FALSE(std::filesystem::exists(dir / ".a.exe.assinando"));
}

// Started as a terminal starts a job: in a process group of its own, which Ctrl-C reaches whole.
class BackgroundSign {
public:
    BackgroundSign(const std::vector<std::string>& args, const std::filesystem::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order added: standard output is opened on the file first, then
        // standard error is made a copy of it. The other way round, errors would go to the test's
        // own output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 means the child's own pid becomes its group id, so a signal to -pid reaches the
        // signer and its tool but not the test. The value counts only with the flag set on the
        // next line.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<char*> argv = {const_cast<char*>(VELDAN_SIGN_BIN)};
        // These pointers borrow from args and are needed only until posix_spawn returns. The casts
        // serve its signature, which takes non-const pointers.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, VELDAN_SIGN_BIN, &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number, and the pid is not meaningful after a failure; -1
        // marks that there is no child.
        if (spawned != 0) pid_ = -1;
    }
    // Covers a test that ends early through an ASSERT: the whole group is killed, tool included,
    // and the signer reaped. The check matters because -1 negated is 1, the pid of init.
    ~BackgroundSign() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            wait();
        }
    }
    // -1 when the start failed and after wait(), so a caller that needs the group id later has to
    // copy it first.
    pid_t pid() const { return pid_; }
    // The raw wait status.
    int wait() {
        int status = 0;
        // A signal arriving in the test can interrupt the wait, which is then repeated. Call
        // wait() once per started child: with a pid of -1, waitpid would accept any child.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The number may be reused once the child is reaped, so it is forgotten and the destructor
        // cannot signal a stranger.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

// Polls for up to about ten seconds (1000 rounds of 10 ms) and returns as soon as the path exists.
// It says nothing about the content, so the path waited for should be the last thing the other
// side creates.
bool appears(const std::filesystem::path& path) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(StandInSigning, InterruptedWhileSigningLeavesNeitherPasswordNorHalfACopy) {
    const struct {
        const char* what;
        int signal;
        bool whole_group;
    } cases[] = {
        {"Ctrl-C", SIGINT, true},
        {"SIGTERM to the signer alone", SIGTERM, false},
        {"terminal closed", SIGHUP, true},
    };
    EnvVar hang("STANDIN_FAIL", "hang");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The marker of the previous round would make appears() return at once, before the new
        // signer had started its tool.
        std::filesystem::remove(dir / "log.started");
        BackgroundSign signer({(dir / "a.exe").string(), (dir / "b.exe").string()}, dir / "output");
        ASSERT_GT(signer.pid(), 0);
        // The script creates this marker after reading the password file and writing half a copy,
        // so the signal arrives when there is something to clean up.
        ASSERT_TRUE(appears(dir / "log.started"));
        // Saved because wait() resets pid(). A negative number addresses the whole group. In the
        // SIGTERM case only the signer gets the signal, so it has to stop its tool itself, which
        // would otherwise sleep for 30 seconds.
        const pid_t group = signer.pid();
        ::kill(c.whole_group ? -group : group, c.signal);
        const int status = signer.wait();
        // The signer must die of the same signal after cleaning up, not exit with a number, so
        // that whoever started it can tell it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        // Nothing of the command is left running either.
        EXPECT_EQ(::kill(-group, 0), -1);

        std::string passfile = read_file(dir / "log.passfile");
        // As above, the newline from echo has to go or the path would name nothing and the checks
        // would prove nothing.
        passfile.pop_back();
        EXPECT_FALSE(std::filesystem::exists(passfile));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(passfile).parent_path()));
        EXPECT_FALSE(std::filesystem::exists(dir / ".a.exe.assinando"));
        EXPECT_EQ(read_file(dir / "a.exe"), "AAAA");
        EXPECT_EQ(read_file(dir / "b.exe"), "BBBB");
        // Both streams of the signer go to this file, so the notice is found whichever one it
        // used.
        EXPECT_NE(read_file(dir / "output").find("Assinatura interrompida"), std::string::npos) << read_file(dir / "output");
    }
}

TEST_F(StandInSigning, ASilentTimestampServerFailsTheSigningWithinItsTimeLimit) {
    EnvVar hang("STANDIN_FAIL", "hang");
    EnvVar server("VELDAN_SIGN_TIMESTAMP", "http://carimbo.invalid/tsa");
    // One second against the script's 30-second sleep: the expected error can only come from the
    // command giving up on the tool.
    EnvVar limit("VELDAN_SIGN_TIMESTAMP_TIMEOUT", "1");
    const ProcessResult result = sign({(dir / "a.exe").string(), (dir / "b.exe").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // What the tool printed before going silent comes first, then the server, the limit and the
    // variable that changes it.
    EXPECT_EQ(result.err, "Falha ao assinar a.exe: carimbando\nSem resposta do servidor de carimbo de tempo "
                          "http://carimbo.invalid/tsa em 1 s (VELDAN_SIGN_TIMESTAMP_TIMEOUT).\n");
    std::string passfile = read_file(dir / "log.passfile");
    passfile.pop_back();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(passfile).parent_path()));
    // The full listing shows that no partial copy stays behind; log.started is the script's own
    // marker.
    EXPECT_EQ(testing::list_tree(dir.path()), (std::vector<std::string>{"a.exe", "b.exe", "log", "log.mode",
                                                                        "log.passfile", "log.password", "log.started",
                                                                        "tool"}));
    EXPECT_EQ(read_file(dir / "a.exe"), "AAAA");
}

TEST_F(StandInSigning, InstallerOfTheCurrentRelease) {
    testing::TempDir project;
    write_file(project / "release.json", core::json_pretty(core::Json{{"version", "0.11.2"}, {"build", 7}}) + "\n");
    // The name is built from release.json: version 0.11.2 as it stands and build 7 padded to four
    // digits, 0007.
    const auto installer = project / "dist/installer/VELDAN_Pro_Suite_0.11.2_build_0007_Setup.exe";
    write_file(installer, "SETUP");
    EnvVar root("VELDAN_PROJECT_ROOT", project.path().string());

    const ProcessResult result = sign({"--installer"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Assinado e conferido: VELDAN_Pro_Suite_0.11.2_build_0007_Setup.exe\n");
    EXPECT_EQ(read_file(installer), "SETUPASSINADO");

    // Beside other arguments it is just a file name.
    const ProcessResult as_path = sign({"--installer", (dir / "a.exe").string()});
    EXPECT_EQ(as_path.status, 1);
    EXPECT_EQ(as_path.err, "Arquivo para assinar não encontrado: --installer\n");

    // Without the release file there is no version or build to form the installer's name from, and
    // the error has to say which file is absent.
    std::filesystem::remove(project / "release.json");
    const ProcessResult no_release = sign({"--installer"});
    EXPECT_EQ(no_release.status, 1);
    EXPECT_NE(no_release.err.find("release.json"), std::string::npos) << no_release.err;
}

TEST(SignCommand, WithoutCertificateNothingIsSignedAndTheBuildGoesOn) {
    testing::TempDir dir;
    write_file(dir / "a.exe", "AAAA");
    // Set but empty, which must count the same as not set.
    EnvVar pfx("VELDAN_SIGN_PFX", "");
    EnvVar thumbprint("VELDAN_SIGN_THUMBPRINT", std::nullopt);
    EnvVar dlib("VELDAN_SIGN_DLIB", std::nullopt);
    // Neither the tool nor the second file exists, yet the status is 0: the certificate is looked
    // at before either of them, and a build without one carries on.
    EnvVar tool("VELDAN_SIGNTOOL", (dir / "missing").string());
    const ProcessResult result = sign({(dir / "a.exe").string(), (dir / "missing.exe").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, NOT_CONFIGURED);
    EXPECT_EQ(read_file(dir / "a.exe"), "AAAA");
}

TEST(SignCommand, UsageWithoutArgumentsAndWindowsOnlyCredentialsRefused) {
    // No arguments is an error, with the usage text on standard error and status 1; asking for
    // help gives status 0 with the text on standard output.
    const ProcessResult usage = sign({});
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.err.find("--installer"), std::string::npos);
    EXPECT_NE(usage.err.find("VELDAN_SIGN_THUMBPRINT"), std::string::npos);
    for (const char* asked : {"--help", "-h"}) {
        const ProcessResult help = sign({asked});
        EXPECT_EQ(help.status, 0) << asked;
        EXPECT_NE(help.out.find("veldan-sign --installer"), std::string::npos) << "help, not a file to sign";
        EXPECT_EQ(help.err, "");
    }
    // Both build-time commands tell the release they belong to.
    for (const ProcessResult& version : {sign({"--version"}), release({"--version"})}) {
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, core::version_label() + "\n");
    }
    // A misspelt option is reported as such, not as a file that cannot be found.
    const ProcessResult unknown = sign({"--instaler"});
    EXPECT_EQ(unknown.status, 1);
    // rfind with position 0 can only match at the very start, so this tests for a prefix and
    // allows more text after it.
    EXPECT_EQ(unknown.err.rfind("veldan-sign: opção desconhecida: --instaler", 0), 0u) << unknown.err;

    testing::TempDir dir;
    write_file(dir / "a.exe", "AAAA");
    EnvVar pfx("VELDAN_SIGN_PFX", std::nullopt);
    // A thumbprint counts as a configured credential, so the command does not pass over signing
    // quietly: it refuses and names the variable it can use.
    EnvVar thumbprint("VELDAN_SIGN_THUMBPRINT", "ABCDEF");
    const ProcessResult refused = sign({(dir / "a.exe").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("VELDAN_SIGN_PFX"), std::string::npos);
    EXPECT_EQ(read_file(dir / "a.exe"), "AAAA");
}

// Real Authenticode signatures on a small Windows program, with a certificate made here.
class RealSigning : public ::testing::Test {
protected:
    // A missing program skips the test, since GTEST_SKIP leaves SetUp and the body does not run. A
    // compiler or openssl run that fails is a fatal failure, because later steps need its files.
    void SetUp() override {
        for (const char* program : {"osslsigncode", "openssl", "x86_64-w64-mingw32-g++-posix"}) {
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
        }
        write_file(dir / "hello.cpp", "int main() { return 0; }\n");
        for (const char* name : {"hello.exe", "second.exe"}) {
            ASSERT_EQ(run_process({"x86_64-w64-mingw32-g++-posix", "-O1", "-s", "-o", (dir / name).string(),
                                   (dir / "hello.cpp").string()})
                          .status,
                      0);
        }
        // A self-signed certificate with an unencrypted key. Being its own issuer, cert.pem can
        // also serve as the CA file that verification checks against.
        ASSERT_EQ(run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                               "/CN=VELDAN teste", "-keyout", (dir / "key.pem").string(), "-out",
                               (dir / "cert.pem").string()})
                      .status,
                  0);
        // Packs the key and certificate into the password-protected file that VELDAN_SIGN_PFX
        // points to.
        ASSERT_EQ(run_process({"openssl", "pkcs12", "-export", "-inkey", (dir / "key.pem").string(), "-in",
                               (dir / "cert.pem").string(), "-out", (dir / "cert.pfx").string(), "-passout",
                               "pass:" + PASSWORD})
                      .status,
                  0);
    }

    // Asks osslsigncode directly, so the outcome does not rest on what the command under test
    // reports.
    int verify(const char* name) const {
        return run_process({"osslsigncode", "verify", "-CAfile", (dir / "cert.pem").string(), "-in", (dir / name).string()})
            .status;
    }

    // Declared before the variable that is initialised from it; members are built in declaration
    // order, so moving it below would hand over a string not yet constructed. The same holds for
    // dir.
    const std::string PASSWORD = "s3nh@ de teste";
    testing::TempDir dir;
    EnvVar pfx{"VELDAN_SIGN_PFX", (dir / "cert.pfx").string()};
    EnvVar password{"VELDAN_SIGN_PASSWORD", PASSWORD};
    EnvVar cafile{"VELDAN_SIGN_CAFILE", (dir / "cert.pem").string()};
    // No time-stamping server: tests do not reach the network.
    EnvVar timestamp{"VELDAN_SIGN_TIMESTAMP", ""};
    // With no tool configured, the command has to find the installed osslsigncode by itself.
    EnvVar tool{"VELDAN_SIGNTOOL", std::nullopt};
    EnvVar dlib{"VELDAN_SIGN_DLIB", std::nullopt};
};

TEST_F(RealSigning, SignedExecutableVerifiesUntilAByteChanges) {
    // The starting point: without this check, a verify() that always gave 0 would make the later
    // success meaningless.
    ASSERT_NE(verify("hello.exe"), 0) << "an unsigned program must not verify";
    const ProcessResult result = sign({(dir / "hello.exe").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Assinado e conferido: hello.exe\n");
    EXPECT_EQ(verify("hello.exe"), 0);

    // Opening for both reading and writing keeps the content; writing alone would truncate the
    // program.
    std::fstream file(dir / "hello.exe", std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0x600);
    const char byte = static_cast<char>(file.get());
    // Reading moved the position one byte on, and a file stream needs a seek between a read and a
    // write. XOR with 1 flips the lowest bit, so the byte is certain to differ.
    file.seekp(0x600);
    file.put(static_cast<char>(byte ^ 0x01));
    // Flushes the changed byte to disk before osslsigncode reads the file.
    file.close();
    EXPECT_NE(verify("hello.exe"), 0);
}

TEST_F(RealSigning, MissingFileAfterTwoSignedOnes) {
    const ProcessResult result =
        sign({(dir / "hello.exe").string(), (dir / "second.exe").string(), (dir / "missing.exe").string()});
    EXPECT_EQ(result.status, 1);
    // Files are handled in order and the missing one is noticed only when its turn comes, so the
    // two before it stay signed and reported. Success lines show the bare file name, while this
    // error gives the path as passed.
    EXPECT_EQ(result.out, "Assinado e conferido: hello.exe\nAssinado e conferido: second.exe\n");
    EXPECT_EQ(result.err, "Arquivo para assinar não encontrado: " + (dir / "missing.exe").string() + "\n");
    EXPECT_EQ(verify("hello.exe"), 0);
    EXPECT_EQ(verify("second.exe"), 0);
}

TEST_F(RealSigning, WrongPasswordFailsWithTheToolsOwnText) {
    EnvVar wrong("VELDAN_SIGN_PASSWORD", "errada");
    const ProcessResult result = sign({(dir / "hello.exe").string()});
    EXPECT_EQ(result.status, 1);
    // Only the command's own prefix is compared; what follows is osslsigncode's wording, which may
    // differ between installations.
    EXPECT_EQ(result.err.rfind("Falha ao assinar hello.exe: ", 0), 0u) << result.err;
    EXPECT_NE(verify("hello.exe"), 0);
}

TEST_F(RealSigning, UntrustedCertificateIsNotReportedAsVerified) {
    // Signing itself still works, but without the CA file nothing vouches for the self-signed
    // certificate, so verification fails. The success line must not appear, since it claims both
    // steps.
    EnvVar untrusted("VELDAN_SIGN_CAFILE", std::nullopt);
    const ProcessResult result = sign({(dir / "hello.exe").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("Assinatura de hello.exe não foi validada: ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace veldan::tools
