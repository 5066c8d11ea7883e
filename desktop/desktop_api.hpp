#pragma once
// DesktopAPI: the page's only way to the backend. Each named call is a thin adapter over the
// workflow manager, the devices, the reports or a native dialog, and always answers with an
// envelope. The bridge keeps no lock of its own: the manager guards its jobs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "maintenance/link_diagnostic.hpp"
#include "desktop/window_host.hpp"
#include "maintenance/updater.hpp"
#include "workflow/manager.hpp"

namespace veldan::desktop {

// Where an export of a job is first offered: in the job's first backup folder still reachable
// (empty: none is), under a name that tells the event (empty: the job has no event folder).
struct ExportPlace {
    std::string folder;
    std::string stem;
};

inline constexpr std::int64_t DEFAULT_EVENT_LIMIT = 200;

class DesktopAPI {
public:
    explicit DesktopAPI(workflow::WorkflowManager& manager,
                        maintenance::Updater updater = maintenance::Updater::shipped());

    // The windows, once they exist; without them the workspace switch does nothing and every
    // dialog answers as cancelled.
    void attach(WindowHost* host);

    // Runs call `name` with positional `args` (a JSON array; missing ones take their defaults)
    // and returns its envelope.
    core::Json call(std::string_view name, const core::Json& args = core::Json::array());
    // The same for a message as the page posts it: {"call": name, "args": [...]}, as JSON text.
    core::Json call_message(const std::string& message);

    // The calls themselves; failures are thrown.
    core::Json boot(std::string_view phase) const;
    bool enter_workspace();
    core::Json volumes() const;
    std::string select_folder();
    core::Json select_files();
    core::Json preflight(const core::Json& spec) const;
    core::Json queue(const core::Json& spec, std::string_view policy);
    core::Json jobs() const;
    core::Json job(const std::string& id) const;
    // The whole document, or with `limit` the page of each report's rows from `offset`.
    core::Json report(const std::string& id, std::int64_t offset = 0, std::optional<std::int64_t> limit = {}) const;
    core::Json events(const std::string& id, std::string_view level, std::int64_t limit) const;
    core::Json pause(const std::string& id);
    core::Json resume(const std::string& id);
    core::Json cancel(const std::string& id);
    core::Json retry(const std::string& id);
    core::Json check_now(const std::string& id);
    core::Json eject_card(const std::string& id);
    core::Json audit(const std::string& id);
    core::Json known_backups(const std::string& source);
    core::Json inspect_destinations(const std::vector<std::string>& paths, std::uint64_t bytes_required) const;
    core::Json export_pdf(const std::string& id);
    core::Json export_job(const std::string& id);
    core::Json diagnose_links(const core::Json& authorize);
    // The update check without its manifest, which is kept for install_update.
    core::Json check_updates();
    // Downloads, verifies and hands over the update, then closes the windows.
    core::Json install_update();

    workflow::WorkflowManager& manager;
    // The link test, one run at a time for the whole program.
    maintenance::Diagnostics diagnostics;

private:
    ExportPlace export_place(const std::string& id) const;

    std::atomic<WindowHost*> host_{nullptr};
    maintenance::Updater updater_;
    // The manifest of the last successful update check; null before one.
    std::mutex kept_mutex_;
    core::Json kept_manifest_;
    // One installation at a time; stays set once an update was handed over.
    std::atomic<bool> installing_{false};
};

// The job report document as the JSON export writes it: 2-space indent, CR LF line breaks,
// accents as themselves, no line break at the end.
std::string export_text(const core::Json& document);

// Whether call `name` only reads the jobs (jobs, job, report, events).
bool is_reading_call(std::string_view name);

// A reading call answered from what `db` holds, for a process that does not own the data
// directory: the jobs as the owner last stored them, without its live progress. Any other
// call is refused in the envelope.
core::Json stored_call(const workflow::WorkflowDB& db, std::string_view name, const core::Json& args);

}  // namespace veldan::desktop
