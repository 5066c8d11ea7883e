// The page's update calls: the check keeps the manifest it found, and the installation runs
// from it once nothing else is working.
#include <chrono>

#include "core/errors.hpp"
#include "desktop/desktop_api.hpp"

namespace veldan::desktop {
namespace {

using core::Json;

constexpr const char* BUSY =
    "Há backups, distribuições ou checagens em andamento. Aguarde terminar para atualizar.";
constexpr const char* ALREADY_INSTALLING = "Uma atualização já está em andamento.";
constexpr const char* UP_TO_DATE = "O VELDAN já está na versão mais recente.";
// Long enough for the page to receive and show the answer before its windows go.
constexpr std::chrono::milliseconds CLOSE_DELAY{1200};

Json up_to_date() { return Json{{"restarting", false}, {"message", UP_TO_DATE}}; }

}  // namespace

Json DesktopAPI::check_updates() {
    Json result = updater_.check();
    {
        std::lock_guard guard(kept_mutex_);
        kept_manifest_ = std::move(result["manifest"]);
    }
    result.erase("manifest");
    return result;
}

Json DesktopAPI::install_update() {
    if (manager.busy()) throw core::UpdateError(BUSY);
    if (installing_.exchange(true)) throw core::UpdateError(ALREADY_INSTALLING);
    try {
        // Where no installation can be started, nothing is downloaded for it.
        const std::string kind = updater_.install_kind();
        updater_.ensure_installable(kind);
        Json manifest;
        {
            std::lock_guard guard(kept_mutex_);
            manifest = kept_manifest_;
        }
        if (manifest.is_null()) {
            Json checked = updater_.check();
            if (!checked["available"].get<bool>()) {
                installing_ = false;
                return up_to_date();
            }
            manifest = std::move(checked["manifest"]);
        } else if (!updater_.newer_than_running(manifest)) {
            // A check made before this version was installed must not bring back an older one.
            installing_ = false;
            return up_to_date();
        }
        const auto folder = maintenance::Updater::download_folder(manager.data_root(), manifest);
        const auto package = updater_.fetch_package(manifest, kind, folder);
        if (kind == maintenance::DEB_KIND) {
            // Nothing is started: the program goes on, and another installation may follow.
            installing_ = false;
            return updater_.apply(package, kind);
        }
        WindowHost* host = host_.load();
        if (host != nullptr) host->stop_close_confirmation();
        Json started = updater_.apply(package, kind);
        if (host != nullptr) host->close_windows_after(CLOSE_DELAY);
        return started;
    } catch (...) {
        installing_ = false;
        throw;
    }
}

}  // namespace veldan::desktop
