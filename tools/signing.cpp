#include "tools/signing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace veldan::tools {
namespace {

bool is_file(const std::filesystem::path& path) {
    return !path.empty() && core::fs::status(path).kind == core::fs::Kind::regular;
}

std::chrono::seconds timestamp_limit(const std::optional<std::string>& value) {
    if (!value || value->empty()) return DEFAULT_TIMESTAMP_LIMIT;
    int seconds = 0;
    const char* end = value->data() + value->size();
    const auto [stop, error] = std::from_chars(value->data(), end, seconds);
    if (error != std::errc() || stop != end || seconds < 1 || seconds > 3600) {
        throw core::SigningError("VELDAN_SIGN_TIMESTAMP_TIMEOUT inválido: \"" + *value +
                                 "\". Use um número inteiro de segundos, de 1 a 3600.");
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

Credential SignSettings::credential() const {
    if (!dlib.empty()) return Credential::dlib;
    if (!pfx.empty()) return Credential::pfx;
    if (!thumbprint.empty()) return Credential::thumbprint;
    return Credential::none;
}

SignSettings sign_settings(const Environment& env) {
    const auto value = [&](const char* name) { return env(name).value_or(""); };
    SignSettings settings;
    settings.pfx = value("VELDAN_SIGN_PFX");
    settings.password = value("VELDAN_SIGN_PASSWORD");
    settings.thumbprint = value("VELDAN_SIGN_THUMBPRINT");
    settings.dlib = value("VELDAN_SIGN_DLIB");
    settings.metadata = value("VELDAN_SIGN_METADATA");
    settings.signtool = value("VELDAN_SIGNTOOL");
    settings.timestamp = env("VELDAN_SIGN_TIMESTAMP").value_or(std::string(DEFAULT_TIMESTAMP));
    settings.timestamp_limit = timestamp_limit(env("VELDAN_SIGN_TIMESTAMP_TIMEOUT"));
    settings.cafile = value("VELDAN_SIGN_CAFILE");
    return settings;
}

std::vector<std::string> signtool_sign_command(const std::string& signtool, const SignSettings& settings,
                                               const std::string& path) {
    std::vector<std::string> command = {signtool, "sign", "/fd", "SHA256", "/tr", settings.timestamp,
                                        "/td", "SHA256", "/d", std::string(SIGNED_DESCRIPTION)};
    switch (settings.credential()) {
    case Credential::dlib:
        command.insert(command.end(), {"/dlib", settings.dlib, "/dmdf", settings.metadata});
        break;
    case Credential::pfx:
        if (!settings.password.empty()) {
            throw core::SigningError(
                "O signtool só aceita a senha do PFX na linha de comando, visível a todo o sistema. "
                "Importe o certificado no repositório do Windows e defina VELDAN_SIGN_THUMBPRINT.");
        }
        command.insert(command.end(), {"/f", settings.pfx});
        break;
    case Credential::thumbprint:
    case Credential::none:
        command.insert(command.end(), {"/sha1", settings.thumbprint});
        break;
    }
    command.push_back(path);
    return command;
}

std::vector<std::string> signtool_verify_command(const std::string& signtool, const std::string& path) {
    return {signtool, "verify", "/pa", path};
}

std::vector<std::filesystem::path> program_files_roots(const Environment& env) {
    const auto root = [&](const char* name, const char* fallback) {
        const auto value = env(name);
        return std::filesystem::path(value && !value->empty() ? *value : fallback);
    };
    return {root("ProgramFiles(x86)", "C:\\Program Files (x86)"), root("ProgramFiles", "C:\\Program Files")};
}

std::string find_signtool(const SignSettings& settings, const std::vector<std::filesystem::path>& roots) {
    if (is_file(settings.signtool)) return settings.signtool;
    std::vector<std::string> found;
    for (const std::filesystem::path& root : roots) {
        std::error_code error;
        const std::filesystem::path bin = root / "Windows Kits" / "10" / "bin";
        for (std::filesystem::directory_iterator sdk(bin, error), end; !error && sdk != end; sdk.increment(error)) {
            const std::filesystem::path candidate = sdk->path() / "x64" / "signtool.exe";
            if (is_file(candidate)) found.push_back(candidate.string());
        }
    }
    if (found.empty()) {
        throw core::SigningError(
            "signtool.exe não encontrado. Instale o Windows SDK (Signing Tools) ou defina VELDAN_SIGNTOOL.");
    }
    return *std::max_element(found.begin(), found.end());
}

std::vector<std::string> osslsigncode_sign_command(const std::string& tool, const SignSettings& settings,
                                                   const std::string& input, const std::string& output,
                                                   const std::string& password_file) {
    std::vector<std::string> command = {tool, "sign", "-pkcs12", settings.pfx};
    if (!password_file.empty()) command.insert(command.end(), {"-readpass", password_file});
    command.insert(command.end(), {"-h", "sha256", "-n", std::string(SIGNED_DESCRIPTION)});
    if (!settings.timestamp.empty()) command.insert(command.end(), {"-ts", settings.timestamp});
    command.insert(command.end(), {"-in", input, "-out", output});
    return command;
}

std::vector<std::string> osslsigncode_verify_command(const std::string& tool, const SignSettings& settings,
                                                     const std::string& path) {
    std::vector<std::string> command = {tool, "verify"};
    if (!settings.cafile.empty()) command.insert(command.end(), {"-CAfile", settings.cafile});
    command.insert(command.end(), {"-in", path});
    return command;
}

std::string find_osslsigncode(const SignSettings& settings, std::string_view search_path) {
    if (is_file(settings.signtool)) return settings.signtool;
    for (std::size_t start = 0; start <= search_path.size();) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const std::string_view folder = search_path.substr(start, end - start);
        if (!folder.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / "osslsigncode";
            if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        start = end + 1;
    }
    throw core::SigningError("osslsigncode não encontrado. Instale o pacote osslsigncode ou defina VELDAN_SIGNTOOL.");
}

}  // namespace veldan::tools
