#include "maintenance/authenticode.hpp"

#include <chrono>

#include "core/json.hpp"
#include "core/text.hpp"

namespace veldan::maintenance {
namespace {

constexpr const char* SIGNATURE_COMMAND =
    "& { param([string]$Encoded) "
    "$Path = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($Encoded)); "
    "$Signature = Get-AuthenticodeSignature -LiteralPath $Path; "
    "[pscustomobject]@{ status = [string]$Signature.Status; "
    "thumbprint = [string]$Signature.SignerCertificate.Thumbprint; "
    "subject = [string]$Signature.SignerCertificate.Subject } | ConvertTo-Json -Compress }";
constexpr std::chrono::seconds SIGNATURE_LIMIT{30};

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += left > 1 ? digits[(group >> 6) & 63] : '=';
        out += left > 2 ? digits[group & 63] : '=';
    }
    return out;
}

SignatureInfo unknown() { return {"Unknown", "", ""}; }

std::string text_member(const core::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> signature_arguments(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    const std::string encoded = base64(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
    return {"-NoProfile", "-NonInteractive", "-Command", SIGNATURE_COMMAND, "'" + encoded + "'"};
}

SignatureInfo signature_from_run(const devices::ProcessRun& run) {
    if (!run.started || run.timed_out || run.exit_code != 0) return unknown();
    core::Json answer;
    try {
        answer = core::json_parse(core::trim(run.output));
    } catch (const std::exception&) {
        return unknown();
    }
    if (!answer.is_object()) return unknown();
    SignatureInfo info{text_member(answer, "status"), text_member(answer, "thumbprint"),
                       text_member(answer, "subject")};
    if (info.status.empty()) info.status = "Unknown";
    return info;
}

SignatureInfo authenticode(UpdatePlatform& platform, const std::filesystem::path& path) {
    if (!platform.is_windows()) return {"Unsupported", "", ""};
    return signature_from_run(platform.run_hidden(platform.powershell(), signature_arguments(path), SIGNATURE_LIMIT));
}

}  // namespace veldan::maintenance
