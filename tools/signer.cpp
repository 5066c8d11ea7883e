#include "tools/signer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/release.hpp"
#include "tools/release_version.hpp"

namespace veldan::tools {
namespace {

namespace fs = core::fs;

// The last `count` characters of UTF-8 text, never starting inside a character.
std::string last_characters(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(start));
}

// The PFX password in a file only we can read, for the signing program to read from there
// instead of its command line; removed with the object.
class PasswordFile {
public:
    explicit PasswordFile(const std::string& password) {
        std::string folder = (std::filesystem::temp_directory_path() / "veldan-sign-XXXXXX").string();
        if (!::mkdtemp(folder.data())) core::throw_io(errno, folder);
        folder_ = folder;
        path_ = folder_ / "senha";
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            remove();
            core::throw_io(error, path_.string());
        }
        const bool written = ::write(fd, password.data(), password.size()) == static_cast<ssize_t>(password.size());
        const int error = errno;
        ::close(fd);
        if (!written) {
            remove();
            core::throw_io(error, path_.string());
        }
    }
    ~PasswordFile() { remove(); }
    PasswordFile(const PasswordFile&) = delete;
    PasswordFile& operator=(const PasswordFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    void remove() noexcept {
        fs::remove_quietly(path_);
        ::rmdir(folder_.c_str());
    }
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// A name beside the file to sign that is ours alone while the object lives: whatever held it
// before (the leftover of a run killed outright) goes, and so does what we wrote there.
class ScratchName {
public:
    explicit ScratchName(std::filesystem::path path) : path_(std::move(path)) { fs::remove_quietly(path_); }
    ~ScratchName() { fs::remove_quietly(path_); }
    ScratchName(const ScratchName&) = delete;
    ScratchName& operator=(const ScratchName&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Signing waits for the time-stamping server, when there is one, only so long.
RunOptions signing_options(const SignSettings& settings, const Interruptions* interruptions) {
    RunOptions options{interruptions, std::nullopt};
    if (!settings.timestamp.empty()) options.limit = settings.timestamp_limit;
    return options;
}

// Said after the signing program's own output, so that it survives the cut to its last words.
void explain_time_out(const SignSettings& settings, ProcessResult& result) {
    if (!result.timed_out) return;
    const std::string said = result.out + result.err;
    if (!said.empty() && said.back() != '\n') result.err += '\n';
    result.err += "Sem resposta do servidor de carimbo de tempo " + settings.timestamp + " em " +
                  std::to_string(settings.timestamp_limit.count()) + " s (VELDAN_SIGN_TIMESTAMP_TIMEOUT).";
}

#ifndef _WIN32
class OsslsigncodeBackend : public SignBackend {
public:
    OsslsigncodeBackend(std::string tool, SignSettings settings, const Interruptions* interruptions)
        : tool_(std::move(tool)), settings_(std::move(settings)), interruptions_(interruptions) {}

    // osslsigncode writes the signed copy beside the file, which then takes the file's place in
    // one step: a failure never leaves half a file under the original name.
    // A link names the file to sign: the signed copy replaces the file it leads to, not the link.
    ProcessResult sign(const std::filesystem::path& link_or_file) override {
        const std::filesystem::path file = std::filesystem::canonical(link_or_file);
        const ScratchName signed_copy(file.parent_path() / ("." + file.filename().string() + ".assinando"));
        ProcessResult result;
        {
            std::optional<PasswordFile> password;
            if (!settings_.password.empty()) password.emplace(settings_.password);
            result = run_process(osslsigncode_sign_command(tool_, settings_, file.string(), signed_copy.path().string(),
                                                           password ? password->path().string() : ""),
                                 signing_options(settings_, interruptions_));
        }
        explain_time_out(settings_, result);
        if (result.status == 0) {
            std::filesystem::permissions(signed_copy.path(), std::filesystem::status(file).permissions());
            fs::replace(signed_copy.path(), file);
        }
        return result;
    }

    ProcessResult verify(const std::filesystem::path& file) override {
        return run_process(osslsigncode_verify_command(tool_, settings_, file.string()), {interruptions_, std::nullopt});
    }

private:
    std::string tool_;
    SignSettings settings_;
    const Interruptions* interruptions_;
};

#else
class SigntoolBackend : public SignBackend {
public:
    SigntoolBackend(std::string tool, SignSettings settings, const Interruptions* interruptions)
        : tool_(std::move(tool)), settings_(std::move(settings)), interruptions_(interruptions) {}
    ProcessResult sign(const std::filesystem::path& file) override {
        ProcessResult result =
            run_process(signtool_sign_command(tool_, settings_, file.string()), signing_options(settings_, interruptions_));
        explain_time_out(settings_, result);
        return result;
    }
    ProcessResult verify(const std::filesystem::path& file) override {
        return run_process(signtool_verify_command(tool_, file.string()), {interruptions_, std::nullopt});
    }

private:
    std::string tool_;
    SignSettings settings_;
    const Interruptions* interruptions_;
};
#endif

}  // namespace

std::unique_ptr<SignBackend> platform_backend(const SignSettings& settings, const Environment& env,
                                              const Interruptions* interruptions) {
#ifdef _WIN32
    return std::make_unique<SigntoolBackend>(find_signtool(settings, program_files_roots(env)), settings,
                                             interruptions);
#else
    if (settings.credential() != Credential::pfx) {
        throw core::SigningError(
            "No Linux a assinatura usa um arquivo PFX (VELDAN_SIGN_PFX); certificados por impressão digital "
            "(VELDAN_SIGN_THUMBPRINT) ou por plug-in (VELDAN_SIGN_DLIB) exigem o signtool do Windows.");
    }
    return std::make_unique<OsslsigncodeBackend>(find_osslsigncode(settings, env("PATH").value_or("")), settings,
                                                 interruptions);
#endif
}

bool sign_files(const SignSettings& settings, const std::vector<std::filesystem::path>& paths, std::ostream& out,
                const BackendFactory& backend_factory) {
    if (!settings.configured()) {
        out << NOT_CONFIGURED_MESSAGE << "\n";
        return false;
    }
    const std::unique_ptr<SignBackend> backend = backend_factory();
    for (const std::filesystem::path& path : paths) {
        if (fs::status(path).kind != fs::Kind::regular) {
            throw core::SigningError("Arquivo para assinar não encontrado: " + fs::native(path));
        }
        const std::string name = path.filename().string();
        const ProcessResult signing = backend->sign(path);
        if (signing.status != 0) {
            throw core::SigningError("Falha ao assinar " + name + ": " +
                                     last_characters(core::trim(signing.out + signing.err), 600));
        }
        const ProcessResult verifying = backend->verify(path);
        if (verifying.status != 0) {
            throw core::SigningError("Assinatura de " + name + " não foi validada: " +
                                     last_characters(core::trim(verifying.out), 400));
        }
        out << "Assinado e conferido: " << name << "\n" << std::flush;
    }
    return true;
}

std::filesystem::path installer_path(const std::filesystem::path& root) {
    const core::ReleaseInfo release = core::read_release(root / core::RELEASE_FILE);
    return root / "dist" / "installer" /
           ("VELDAN_Pro_Suite_" + release.version + "_build_" + padded_build(release.build) + "_Setup.exe");
}

}  // namespace veldan::tools
