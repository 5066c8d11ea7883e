// The signature status through PowerShell: the whole path reaches it as one literal value, and
// anything but a clean answer reads as "Unknown".
#include "maintenance/authenticode.hpp"

#include <gtest/gtest.h>

#include "devices/windows_command_line.hpp"
#include "fake_update_platform.hpp"

namespace veldan::maintenance {
namespace {

TEST(Authenticode, ThePathTravelsEncodedAsOneQuotedLiteral) {
    // Quotes, a semicolon and a "$()" would be code if the path were pasted into the command.
    const std::u8string text = u8"C:\\Atualizações\\a'b\u2019; $(Remove-Item C:\\x) [1].exe";
    const std::filesystem::path hostile(text);
    const auto arguments = signature_arguments(hostile);
    ASSERT_EQ(arguments.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(arguments.begin(), arguments.begin() + 3)),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_NE(arguments[3].find("Get-AuthenticodeSignature -LiteralPath $Path"), std::string::npos);
    EXPECT_NE(arguments[3].find("ConvertTo-Json -Compress"), std::string::npos);
    const std::string& encoded = arguments[4];
    ASSERT_GE(encoded.size(), 2u);
    EXPECT_EQ(encoded.front(), '\'');
    EXPECT_EQ(encoded.back(), '\'');
    EXPECT_EQ(encoded.find_first_not_of("'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decode_base64(encoded), std::string(text.begin(), text.end()));
    // No blank, so the command line carries it unquoted and PowerShell sees exactly this text.
    EXPECT_EQ(devices::quote_windows_argument(encoded), encoded);
}

TEST(Authenticode, ReadsPowerShellsAnswer) {
    using devices::ProcessRun;
    const struct {
        ProcessRun run;
        SignatureInfo info;
    } cases[] = {
        {{true, false, 0, "  {\"status\":\"Valid\",\"thumbprint\":\"AB12\",\"subject\":\"CN=VELDAN\"}\r\n"},
         {"Valid", "AB12", "CN=VELDAN"}},
        {{true, false, 0, R"({"status":"NotSigned","thumbprint":"","subject":""})"}, {"NotSigned", "", ""}},
        {{true, false, 0, R"({"status":"","thumbprint":"AB"})"}, {"Unknown", "AB", ""}},
        {{true, false, 0, "Get-AuthenticodeSignature : não encontrado"}, {"Unknown", "", ""}},
        {{true, false, 1, R"({"status":"Valid"})"}, {"Unknown", "", ""}},
        {{true, true, 0, R"({"status":"Valid"})"}, {"Unknown", "", ""}},
        {{false, false, 0, ""}, {"Unknown", "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(signature_from_run(c.run), c.info) << c.run.output;
}

TEST(Authenticode, IsUnsupportedOffWindowsWithoutRunningAnything) {
    FakeUpdatePlatform platform;
    platform.windows = false;
    EXPECT_EQ(authenticode(platform, "/opt/veldan"), (SignatureInfo{"Unsupported", "", ""}));
    EXPECT_TRUE(platform.runs.empty());
}

}  // namespace
}  // namespace veldan::maintenance
