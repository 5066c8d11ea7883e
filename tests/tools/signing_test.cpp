#include "tools/signing.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/errors.hpp"
#include "support/temp_dir.hpp"

namespace veldan::tools {
namespace {

using Vars = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

Environment environment(const Vars& vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        const auto found = vars.find(name);
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
}

const Args SIGNTOOL_HEAD = {"signtool.exe", "sign", "/fd", "SHA256", "/tr", "http://ts.example", "/td", "SHA256", "/d", "VELDAN Zud Iriza"};

TEST(SignSettings, CredentialPrecedenceAndSigntoolArguments) {
    struct Case {
        const char* name;
        Vars vars;
        Credential credential;
        Args credential_args;
    };
    const Case cases[] = {
        {"pfx_without_password", {{"VELDAN_SIGN_PFX", "c.pfx"}}, Credential::pfx, {"/f", "c.pfx"}},
        {"empty_password_counts_as_none", {{"VELDAN_SIGN_PFX", "c.pfx"}, {"VELDAN_SIGN_PASSWORD", ""}}, Credential::pfx, {"/f", "c.pfx"}},
        {"thumbprint", {{"VELDAN_SIGN_THUMBPRINT", "ABCD"}}, Credential::thumbprint, {"/sha1", "ABCD"}},
        {"dlib_wins_over_pfx", {{"VELDAN_SIGN_PFX", "c.pfx"}, {"VELDAN_SIGN_DLIB", "a.dll"}, {"VELDAN_SIGN_METADATA", "m.json"}},
         Credential::dlib, {"/dlib", "a.dll", "/dmdf", "m.json"}},
        {"dlib_without_metadata", {{"VELDAN_SIGN_DLIB", "a.dll"}}, Credential::dlib, {"/dlib", "a.dll", "/dmdf", ""}},
        {"pfx_wins_over_thumbprint", {{"VELDAN_SIGN_PFX", "c.pfx"}, {"VELDAN_SIGN_THUMBPRINT", "ABCD"}}, Credential::pfx, {"/f", "c.pfx"}},
        {"empty_pfx_is_not_set", {{"VELDAN_SIGN_PFX", ""}, {"VELDAN_SIGN_THUMBPRINT", "ABCD"}}, Credential::thumbprint, {"/sha1", "ABCD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vars vars = c.vars;
        vars["VELDAN_SIGN_TIMESTAMP"] = "http://ts.example";
        const SignSettings settings = sign_settings(environment(vars));
        EXPECT_EQ(settings.credential(), c.credential);
        Args expected = SIGNTOOL_HEAD;
        expected.insert(expected.end(), c.credential_args.begin(), c.credential_args.end());
        expected.push_back("dist\\VELDAN.exe");
        EXPECT_EQ(signtool_sign_command("signtool.exe", settings, "dist\\VELDAN.exe"), expected);
    }
}

TEST(SignSettings, NothingConfiguredWithoutTheThreeCredentials) {
    for (const Vars& vars : {Vars{}, Vars{{"VELDAN_SIGN_PFX", ""}, {"VELDAN_SIGN_DLIB", ""}, {"VELDAN_SIGN_THUMBPRINT", ""}},
                             Vars{{"VELDAN_SIGN_PASSWORD", "x"}, {"VELDAN_SIGN_METADATA", "m"}, {"VELDAN_SIGNTOOL", "s"}}}) {
        EXPECT_FALSE(sign_settings(environment(vars)).configured());
    }
}

TEST(SignSettings, TimestampDefaultsOnlyWhenTheVariableIsAbsent) {
    EXPECT_EQ(sign_settings(environment({})).timestamp, DEFAULT_TIMESTAMP);
    EXPECT_EQ(sign_settings(environment({{"VELDAN_SIGN_TIMESTAMP", ""}})).timestamp, "");
    EXPECT_EQ(sign_settings(environment({{"VELDAN_SIGN_TIMESTAMP", "http://t"}})).timestamp, "http://t");
}

TEST(SignSettings, TimestampTimeLimitInWholeSeconds) {
    EXPECT_EQ(sign_settings(environment({})).timestamp_limit, DEFAULT_TIMESTAMP_LIMIT);
    EXPECT_EQ(sign_settings(environment({{"VELDAN_SIGN_TIMESTAMP_TIMEOUT", ""}})).timestamp_limit, DEFAULT_TIMESTAMP_LIMIT);
    EXPECT_EQ(sign_settings(environment({{"VELDAN_SIGN_TIMESTAMP_TIMEOUT", "5"}})).timestamp_limit,
              std::chrono::seconds(5));
    for (const char* bad : {"0", "-3", "2.5", "10s", "3601", "99999999999"}) {
        try {
            sign_settings(environment({{"VELDAN_SIGN_TIMESTAMP_TIMEOUT", bad}}));
            ADD_FAILURE() << bad << " was accepted";
        } catch (const core::SigningError& error) {
            EXPECT_EQ(std::string(error.what()), "VELDAN_SIGN_TIMESTAMP_TIMEOUT inválido: \"" + std::string(bad) +
                                                     "\". Use um número inteiro de segundos, de 1 a 3600.");
        }
    }
}

TEST(SigntoolCommand, PfxPasswordIsRefusedRatherThanPutOnTheCommandLine) {
    const SignSettings settings =
        sign_settings(environment({{"VELDAN_SIGN_PFX", "c.pfx"}, {"VELDAN_SIGN_PASSWORD", "segredo"}}));
    try {
        signtool_sign_command("signtool.exe", settings, "a.exe");
        ADD_FAILURE() << "built a command line with the password";
    } catch (const core::SigningError& error) {
        EXPECT_EQ(std::string(error.what()).find("segredo"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("VELDAN_SIGN_THUMBPRINT"), std::string::npos);
    }
    EXPECT_EQ(signtool_verify_command("signtool.exe", "a.exe"), (Args{"signtool.exe", "verify", "/pa", "a.exe"}));
}

class SdkFolders : public ::testing::Test {
protected:
    std::filesystem::path sdk(const char* root, const char* version) {
        const auto path = dir / root / "Windows Kits" / "10" / "bin" / version / "x64" / "signtool.exe";
        testing::write_file(path, "");
        return path;
    }
    std::vector<std::filesystem::path> roots() const { return {dir / "Program Files (x86)", dir / "Program Files"}; }
    testing::TempDir dir;
};

TEST_F(SdkFolders, GreatestPathWinsAndTheUnsuffixedRootSortsFirst) {
    sdk("Program Files (x86)", "10.0.22621.0");
    sdk("Program Files (x86)", "10.0.19041.0");
    const auto chosen = sdk("Program Files", "10.0.17763.0");
    // An SDK folder without the x64 tool does not count.
    std::filesystem::create_directories(dir / "Program Files" / "Windows Kits" / "10" / "bin" / "10.0.99999.0" / "x86");
    EXPECT_EQ(find_signtool({}, roots()), chosen.string());
}

TEST_F(SdkFolders, ConfiguredSigntoolFirstAndAMissingOneFallsBack) {
    const auto found = sdk("Program Files (x86)", "10.0.22621.0");
    testing::write_file(dir / "own" / "signtool.exe", "");
    SignSettings settings;
    settings.signtool = (dir / "own" / "signtool.exe").string();
    EXPECT_EQ(find_signtool(settings, roots()), settings.signtool);
    settings.signtool = (dir / "missing.exe").string();
    EXPECT_EQ(find_signtool(settings, roots()), found.string());
}

TEST_F(SdkFolders, NoSdkIsASigningError) {
    try {
        find_signtool({}, roots());
        ADD_FAILURE();
    } catch (const core::SigningError& error) {
        EXPECT_STREQ(error.what(), "signtool.exe não encontrado. Instale o Windows SDK (Signing Tools) ou defina VELDAN_SIGNTOOL.");
    }
}

TEST(ProgramFilesRoots, EnvironmentOrWindowsDefaults) {
    EXPECT_EQ(program_files_roots(environment({})),
              (std::vector<std::filesystem::path>{"C:\\Program Files (x86)", "C:\\Program Files"}));
    EXPECT_EQ(program_files_roots(environment({{"ProgramFiles(x86)", "D:\\x86"}, {"ProgramFiles", "D:\\pf"}})),
              (std::vector<std::filesystem::path>{"D:\\x86", "D:\\pf"}));
}

TEST(OsslsigncodeCommand, PasswordTravelsInAFileAndTimestampOnlyWhenSet) {
    SignSettings settings = sign_settings(environment(
        {{"VELDAN_SIGN_PFX", "c.pfx"}, {"VELDAN_SIGN_PASSWORD", "segredo"}, {"VELDAN_SIGN_TIMESTAMP", "http://ts"}}));
    EXPECT_EQ(osslsigncode_sign_command("osslsigncode", settings, "a.exe", "b.exe", "/tmp/p"),
              (Args{"osslsigncode", "sign", "-pkcs12", "c.pfx", "-readpass", "/tmp/p", "-h", "sha256", "-n",
                    "VELDAN Zud Iriza", "-ts", "http://ts", "-in", "a.exe", "-out", "b.exe"}));
    settings.timestamp.clear();
    EXPECT_EQ(osslsigncode_sign_command("osslsigncode", settings, "a.exe", "b.exe", ""),
              (Args{"osslsigncode", "sign", "-pkcs12", "c.pfx", "-h", "sha256", "-n", "VELDAN Zud Iriza", "-in",
                    "a.exe", "-out", "b.exe"}));
    EXPECT_EQ(osslsigncode_verify_command("osslsigncode", settings, "a.exe"), (Args{"osslsigncode", "verify", "-in", "a.exe"}));
    settings.cafile = "ca.pem";
    EXPECT_EQ(osslsigncode_verify_command("osslsigncode", settings, "a.exe"),
              (Args{"osslsigncode", "verify", "-CAfile", "ca.pem", "-in", "a.exe"}));
}

TEST(FindOsslsigncode, ConfiguredPathThenSearchPath) {
    testing::TempDir dir;
    testing::write_file(dir / "bin" / "osslsigncode", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin" / "osslsigncode", std::filesystem::perms::owner_all);
    testing::write_file(dir / "own", "");
    SignSettings settings;
    const std::string search = (dir / "nothing").string() + "::" + (dir / "bin").string();
    EXPECT_EQ(find_osslsigncode(settings, search), (dir / "bin" / "osslsigncode").string());
    settings.signtool = (dir / "own").string();
    EXPECT_EQ(find_osslsigncode(settings, search), settings.signtool);
    settings.signtool = (dir / "missing").string();
    EXPECT_THROW(find_osslsigncode(settings, (dir / "nothing").string()), core::SigningError);
}

}  // namespace
}  // namespace veldan::tools
