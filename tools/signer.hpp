#pragma once
// Signs files in place and checks each signature right after making it.
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/process.hpp"
#include "tools/signing.hpp"

namespace veldan::tools {

inline constexpr std::string_view NOT_CONFIGURED_MESSAGE =
    "Assinatura digital: nenhum certificado configurado (VELDAN_SIGN_*). Arquivos NÃO assinados.";

// One signing program's way of signing a file in place and verifying its signature.
class SignBackend {
public:
    virtual ~SignBackend() = default;
    virtual ProcessResult sign(const std::filesystem::path& file) = 0;
    virtual ProcessResult verify(const std::filesystem::path& file) = 0;
};

// This platform's signing program, found once: signtool on Windows, osslsigncode elsewhere.
// Fails with SigningError when it is missing or cannot use the configured certificate. Each
// call is stopped by a signal arriving at `interruptions` (none when null), and a signing call
// that time-stamps after the settings' time limit; the password file and the half-made signed
// copy go either way.
std::unique_ptr<SignBackend> platform_backend(const SignSettings& settings, const Environment& env,
                                              const Interruptions* interruptions);

using BackendFactory = std::function<std::unique_ptr<SignBackend>()>;

// Signs and verifies each file in order, printing a confirmation for each. False, after saying
// so, when no certificate is configured. Fails with SigningError at the first file that is
// missing or fails; the files before it stay signed.
bool sign_files(const SignSettings& settings, const std::vector<std::filesystem::path>& paths, std::ostream& out,
                const BackendFactory& backend);

// The installer of the release recorded under `root`.
std::filesystem::path installer_path(const std::filesystem::path& root);

}  // namespace veldan::tools
