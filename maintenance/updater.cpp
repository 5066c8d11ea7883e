#include "maintenance/updater.hpp"

#include <exception>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/release.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "maintenance/https_get.hpp"
#include "maintenance/update_scripts.hpp"

namespace veldan::maintenance {
namespace {

using core::Json;
using core::UpdateError;

constexpr const char* MANIFEST_TOO_LARGE = "Manifesto de atualização grande demais.";
constexpr const char* NO_SOURCE = "Não foi possível consultar atualizações: ";
constexpr const char* DOWNLOAD_TOO_LARGE = "Download de atualização maior que o permitido.";
constexpr const char* SHA_MISMATCH = "SHA-256 do download não confere com o publicado. Atualização cancelada.";
constexpr const char* SIZE_MISMATCH = "Tamanho do download não confere com o publicado.";
constexpr const char* SIGNATURE_MISMATCH =
    "A atualização não tem a mesma assinatura digital da versão instalada. Atualização bloqueada.";
constexpr const char* WINDOWS_ONLY = "Atualização automática disponível somente no Windows.";
constexpr const char* DEVELOPMENT_RUN = "Executando pelo código-fonte: atualize com git pull.";
constexpr const char* INSTALLING = "Instalando a nova versão. O VELDAN será reaberto automaticamente.";
constexpr const char* SWAPPING = "Aplicando a nova versão. O VELDAN será reaberto automaticamente.";
// The system's package manager installs a Debian package; the program only hands it over.
constexpr const char* DEB_READY =
    "Pacote verificado em {path}. Para instalar, execute no terminal: sudo apt install {command} e depois abra o "
    "VELDAN de novo.";

// The host of a source, for the summary of failed sources.
std::string host_of(const std::string& url) {
    const std::string host = url_host(url);
    return host.empty() ? url : host;
}

std::string process_list(const std::vector<std::uint32_t>& ids) {
    std::string list;
    for (const auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return list;
}

std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// `path` as one word of a shell command that can be pasted as it is shown: between single
// quotes unless it holds only characters no shell reads specially.
std::string shell_word(const std::string& path) {
    if (!path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
                             std::string::npos) {
        return path;
    }
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string filled(std::string text, std::string_view name, const std::string& value) {
    return text.replace(text.find(name), name.size(), value);
}

bool publishes(const Json& manifest, std::string_view kind) {
    try {
        pick_file(manifest, kind);
        return true;
    } catch (const UpdateError&) {
        return false;
    }
}

}  // namespace

Updater::Updater(UpdateConfig config, UpdatePlatform& platform) : config_(std::move(config)), platform_(&platform) {}

Updater Updater::shipped() { return Updater(shipped_update_config(), system_update_platform()); }

Json Updater::fetch_manifest(const std::string& url) const {
    std::string body;
    https_get(config_, url, {config_.manifest_limit, config_.manifest_total}, [&](std::string_view piece) {
        if (body.size() + piece.size() > config_.max_manifest) throw UpdateError(MANIFEST_TOO_LARGE);
        body += piece;
    });
    return read_manifest(body, url);
}

Json Updater::check() const {
    const Json current = current_release();
    std::vector<std::string> failures;
    for (const auto& url : config_.sources) {
        Json manifest;
        try {
            manifest = fetch_manifest(url);
        } catch (const std::exception& error) {
            failures.push_back(host_of(url) + ": " + error.what());
            continue;
        }
        const bool available = version_key(manifest["version"], manifest["build"]) >
                               version_key(current["version"], current["build"]);
        const std::string kind = install_kind();
        Json result = Json::object();
        result["available"] = available;
        result["current"] = label(current);
        result["latest"] = label(manifest);
        result["notes"] = release_notes(manifest);
        result["date"] = manifest.contains("date") ? manifest["date"] : Json("");
        result["source"] = url;
        result["kind"] = kind;
        // Off Windows the one way in is the Debian package, and only a release that has one.
        result["can_install"] =
            available && kind != "dev" && (platform_->is_windows() || publishes(manifest, kind));
        result["manifest"] = std::move(manifest);
        return result;
    }
    std::string summary;
    for (const auto& failure : failures) summary += (summary.empty() ? "" : " | ") + failure;
    throw UpdateError(NO_SOURCE + summary);
}

std::filesystem::path Updater::download(const Json& manifest, std::string_view kind,
                                        const std::filesystem::path& folder) const {
    const UpdateFileEntry entry = pick_file(manifest, kind);
    core::fs::make_directories(folder);
    const auto target = folder / entry.name;
    const auto partial = folder / (entry.name + ".partial");
    try {
        // Whatever holds the name (the leftover of a killed download, or a link planted there)
        // goes, and the file is created afresh: opening it in place would write through a link
        // to wherever it points.
        core::fs::remove_quietly(partial);
        core::fs::File file = core::fs::File::create_exclusive(partial);
        core::Sha256 hash;
        std::uint64_t count = 0;
        https_get(config_, manifest.value("base_url", "") + entry.name, {config_.package_limit, config_.package_total},
                  [&](std::string_view piece) {
                      count += piece.size();
                      if (count > config_.max_download) throw UpdateError(DOWNLOAD_TOO_LARGE);
                      hash.update(piece);
                      file.write_all(piece.data(), piece.size());
                  });
        file.sync();
        file.close();
        if (hash.hex_digest() != entry.sha256) throw UpdateError(SHA_MISMATCH);
        if (entry.bytes != 0 && count != entry.bytes) throw UpdateError(SIZE_MISMATCH);
        core::fs::replace(partial, target);
    } catch (...) {
        core::fs::remove_quietly(partial);
        throw;
    }
    return target;
}

void Updater::check_signature(const std::filesystem::path& package) const {
    if (platform_->development_run()) return;
    const SignatureInfo running = authenticode(platform_->executable());
    if (running.status != "Valid") return;
    const SignatureInfo update = authenticode(package);
    if (update.status != "Valid" || update.thumbprint != running.thumbprint) throw UpdateError(SIGNATURE_MISMATCH);
}

std::filesystem::path Updater::fetch_package(const Json& manifest, std::string_view kind,
                                             const std::filesystem::path& folder) const {
    const auto package = download(manifest, kind, folder);
    try {
        check_signature(package);
    } catch (...) {
        core::fs::remove_quietly(package);
        throw;
    }
    return package;
}

void Updater::ensure_installable(std::string_view kind) const {
    if (kind == DEB_KIND && !platform_->is_windows()) return;
    if (!platform_->is_windows()) throw UpdateError(WINDOWS_ONLY);
    if (kind != "installed" && kind != "portable" && kind != "standalone") throw UpdateError(DEVELOPMENT_RUN);
}

Json Updater::apply(const std::filesystem::path& package, std::string_view kind) const {
    ensure_installable(kind);
    if (kind == DEB_KIND) {
        // Never run here: installing asks for the administrator, which is the operator's call.
        const std::string path = utf8_path(package);
        return Json{{"restarting", false},
                    {"message", filled(filled(DEB_READY, "{path}", path), "{command}", shell_word(path))},
                    {"package", path}};
    }
    const std::string wait = process_list(platform_->process_ids());
    const auto folder = package.parent_path();
    std::vector<std::string> arguments;
    std::string message;
    if (kind == "installed") {
        const auto script = folder / INSTALL_SCRIPT_NAME;
        core::fs::write_text_atomic(script, folder / (std::string(INSTALL_SCRIPT_NAME) + ".tmp"),
                                    script_file_text(install_script()));
        auto log = package;
        log.replace_extension(".log");
        arguments = script_arguments(script, {"-Wait", wait, "-Setup", utf8_path(package), "-Log", utf8_path(log)});
        message = INSTALLING;
    } else {
        const auto script = folder / SWAP_SCRIPT_NAME;
        core::fs::write_text_atomic(script, folder / (std::string(SWAP_SCRIPT_NAME) + ".tmp"),
                                    script_file_text(swap_script()));
        arguments = script_arguments(
            script, {"-Wait", wait, "-Source", utf8_path(package), "-Target", utf8_path(platform_->executable())});
        message = SWAPPING;
    }
    start_detached(platform_->detached(), platform_->powershell(), arguments);
    return Json{{"restarting", true}, {"message", message}};
}

SignatureInfo Updater::authenticode(const std::filesystem::path& path) const {
    return maintenance::authenticode(*platform_, path);
}

std::string Updater::install_kind() const {
    if (platform_->development_run()) return "dev";
    if (!platform_->is_windows()) return std::string(DEB_KIND);
    const auto folder = platform_->executable().parent_path();
    if (core::fs::status(folder / "portable.flag").kind == core::fs::Kind::regular) return "portable";
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = core::lower(utf8_path(it->path().filename()));
        if (name.starts_with("unins") && name.ends_with(".exe")) return "installed";
    }
    return "standalone";
}

Json Updater::current_release() const {
    try {
        const core::ReleaseInfo info = core::read_release(platform_->release_file());
        Json current{{"version", info.version}, {"build", info.build}};
        version_key(current["version"], current["build"]);
        return current;
    } catch (const std::exception&) {
        return Json{{"version", "0.0.0"}, {"build", 0}};
    }
}

bool Updater::newer_than_running(const Json& manifest) const {
    const Json current = current_release();
    return version_key(manifest.value("version", Json()), manifest.value("build", Json())) >
           version_key(current["version"], current["build"]);
}

std::filesystem::path Updater::download_folder(const std::filesystem::path& data_dir, const Json& manifest) {
    return data_dir / DOWNLOADS_FOLDER / download_folder_name(manifest);
}

}  // namespace veldan::maintenance
