#include "desktop/desktop_api.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/release.hpp"
#include "desktop/boot.hpp"
#include "desktop/envelope.hpp"
#include "desktop/export_file.hpp"
#include "desktop/file_selection.hpp"
#include "desktop/page.hpp"
#include "devices/drives.hpp"
#include "devices/storage_health.hpp"
#include "reports/audit.hpp"
#include "reports/pdf_report.hpp"
#include "reports/wording.hpp"
#include "workflow/prepare.hpp"

namespace veldan::desktop {

namespace {

using core::Json;

constexpr const char* INVALID_MESSAGE = "Chamada inválida.";
const FileType JSON_EXPORT_TYPE{"Relatório JSON (*.json)", "*.json"};
const FileType PDF_EXPORT_TYPE{"Relatório PDF (*.pdf)", "*.pdf"};

constexpr const char* NO_MANIFEST = "Ainda não existe um manifesto verificado neste trabalho.";

Json cancelled() { return Json{{"cancelled", true}}; }
Json written(const std::string& path) { return Json{{"path", path}}; }

// A whole decimal number, clamped to the 64-bit range; nothing for any other text.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || stop != end) return std::nullopt;
    if (error == std::errc::result_out_of_range) return text.starts_with('-') ? INT64_MIN : INT64_MAX;
    if (error != std::errc()) return std::nullopt;
    return value;
}

// The positional arguments of one call. An argument left out, or sent as null, takes its
// default; one without a default must be there.
class Args {
public:
    Args(std::string_view call, const Json& values) : call_(call), values_(values) {}

    const Json& required(std::size_t index, std::string_view name) const {
        const Json* value = at(index);
        if (value == nullptr) {
            throw std::invalid_argument("Argumento obrigatório ausente em " + std::string(call_) + ": " +
                                        std::string(name) + ".");
        }
        return *value;
    }

    // Ids, levels and policies are texts; anything else is taken by its JSON text, so that it
    // is refused (or not found) with the value the page sent.
    std::string text(std::size_t index, std::string_view name) const { return as_text(required(index, name)); }
    std::string text_or(std::size_t index, std::string_view fallback) const {
        const Json* value = at(index);
        return value == nullptr ? std::string(fallback) : as_text(*value);
    }

    std::vector<std::string> texts(std::size_t index, std::string_view name) const {
        const Json& value = required(index, name);
        std::vector<std::string> out;
        if (value.is_array()) {
            for (const auto& item : value) {
                if (!item.is_string()) invalid(name);
                out.push_back(item.get<std::string>());
            }
            return out;
        }
        invalid(name);
    }

    std::int64_t integer(std::size_t index, std::int64_t fallback, std::string_view name) const {
        const Json* value = at(index);
        if (value == nullptr) return fallback;
        if (value->is_number_unsigned()) {
            return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
        }
        if (value->is_number_integer()) return value->get<std::int64_t>();
        if (value->is_number_float()) {
            return static_cast<std::int64_t>(std::clamp(value->get<double>(), -9.0e18, 9.0e18));
        }
        // The command line passes a number too long for JSON's integers as its digits.
        if (value->is_string()) {
            if (const auto digits = whole_number(value->get<std::string>())) return *digits;
        }
        invalid(name);
    }

    // The value exactly as sent, null included, for a call that judges it itself.
    Json sent_or(std::size_t index, const Json& fallback) const {
        return values_.is_array() && index < values_.size() ? values_[index] : fallback;
    }

    [[noreturn]] void invalid(std::string_view name) const {
        throw std::invalid_argument("Argumento inválido em " + std::string(call_) + ": " + std::string(name) + ".");
    }

private:
    const Json* at(std::size_t index) const {
        if (!values_.is_array() || index >= values_.size() || values_[index].is_null()) return nullptr;
        return &values_[index];
    }
    static std::string as_text(const Json& value) {
        return value.is_string() ? value.get<std::string>() : core::json_compact(value);
    }

    std::string_view call_;
    const Json& values_;
};

// What the reading calls read: the jobs of this process's manager, or the rows of a database
// that another process keeps.
struct JobSource {
    std::function<Json()> jobs;
    std::function<Json(const std::string&)> job;
    std::function<Json(const std::string&, std::int64_t, std::optional<std::int64_t>)> report;
    std::function<Json(const std::string&, std::string_view, std::int64_t)> events;
};

using Reading = std::function<Json(const JobSource&, const Args&)>;

struct Call {
    std::string_view name;
    std::size_t max_args;
    // Opens a file dialog: runs inside the working-directory guard.
    bool guard;
    std::function<Json(DesktopAPI&, const Args&)> run;
    // Only reads the jobs: also answered from the database of another process.
    Reading read = {};
};

Json read_report(const JobSource& source, const Args& a) {
    const std::int64_t offset = a.integer(1, 0, "offset");
    const std::int64_t limit = a.integer(2, -1, "limit");
    if (offset < 0) a.invalid("offset");
    if (limit == 0 || limit < -1) a.invalid("limit");
    return source.report(a.text(0, "id"), offset, limit == -1 ? std::nullopt : std::optional(limit));
}

Json read_events(const JobSource& source, const Args& a) {
    return source.events(a.text(0, "id"), a.text_or(1, "todos"), a.integer(2, DEFAULT_EVENT_LIMIT, "limit"));
}

// The manager's jobs, through the bridge's own calls.
JobSource manager_source(DesktopAPI& api) {
    return {[&api] { return api.jobs(); }, [&api](const std::string& id) { return api.job(id); },
            [&api](const std::string& id, std::int64_t offset, std::optional<std::int64_t> limit) {
                return api.report(id, offset, limit);
            },
            [&api](const std::string& id, std::string_view level, std::int64_t limit) {
                return api.events(id, level, limit);
            }};
}

Call reading(std::string_view name, std::size_t max_args, Reading read) {
    return {name, max_args, false, [read](DesktopAPI& api, const Args& a) { return read(manager_source(api), a); },
            read};
}

const std::vector<Call>& call_table() {
    static const std::vector<Call> table = {
        {"boot", 1, false, [](DesktopAPI& api, const Args& a) { return api.boot(a.text(0, "phase")); }},
        {"enter_workspace", 0, false, [](DesktopAPI& api, const Args&) { return Json(api.enter_workspace()); }},
        {"volumes", 0, false, [](DesktopAPI& api, const Args&) { return api.volumes(); }},
        {"select_folder", 0, true, [](DesktopAPI& api, const Args&) { return Json(api.select_folder()); }},
        {"select_files", 0, true, [](DesktopAPI& api, const Args&) { return api.select_files(); }},
        {"preflight", 1, false, [](DesktopAPI& api, const Args& a) { return api.preflight(a.required(0, "spec")); }},
        {"queue", 2, false,
         [](DesktopAPI& api, const Args& a) { return api.queue(a.required(0, "spec"), a.text_or(1, "ask")); }},
        reading("jobs", 0, [](const JobSource& source, const Args&) { return source.jobs(); }),
        reading("job", 1, [](const JobSource& source, const Args& a) { return source.job(a.text(0, "id")); }),
        reading("report", 3, read_report),
        reading("events", 3, read_events),
        {"pause", 1, false, [](DesktopAPI& api, const Args& a) { return api.pause(a.text(0, "id")); }},
        {"resume", 1, false, [](DesktopAPI& api, const Args& a) { return api.resume(a.text(0, "id")); }},
        {"cancel", 1, false, [](DesktopAPI& api, const Args& a) { return api.cancel(a.text(0, "id")); }},
        {"retry", 1, false, [](DesktopAPI& api, const Args& a) { return api.retry(a.text(0, "id")); }},
        {"check_now", 1, false, [](DesktopAPI& api, const Args& a) { return api.check_now(a.text(0, "id")); }},
        {"known_backups", 1, false,
         [](DesktopAPI& api, const Args& a) { return api.known_backups(a.text_or(0, "")); }},
        {"inspect_destinations", 2, false,
         [](DesktopAPI& api, const Args& a) {
             const std::int64_t bytes = a.integer(1, 0, "bytes_required");
             if (bytes < 0) a.invalid("bytes_required");
             return api.inspect_destinations(a.texts(0, "paths"), static_cast<std::uint64_t>(bytes));
         }},
        {"audit", 1, false, [](DesktopAPI& api, const Args& a) { return api.audit(a.text(0, "id")); }},
        {"eject_card", 1, false, [](DesktopAPI& api, const Args& a) { return api.eject_card(a.text(0, "id")); }},
        {"export_pdf", 1, true, [](DesktopAPI& api, const Args& a) { return api.export_pdf(a.text(0, "id")); }},
        {"export_job", 1, true, [](DesktopAPI& api, const Args& a) { return api.export_job(a.text(0, "id")); }},
        {"diagnose_links", 1, false,
         [](DesktopAPI& api, const Args& a) { return api.diagnose_links(a.sent_or(0, Json(false))); }},
        {"check_updates", 0, false, [](DesktopAPI& api, const Args&) { return api.check_updates(); }},
        {"install_update", 0, false, [](DesktopAPI& api, const Args&) { return api.install_update(); }},
    };
    return table;
}

}  // namespace

namespace {

// The elevated copy of the test is this very program, found by its real path.
std::string running_program() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

maintenance::ElevationPlatform* elevation_platform() {
#ifdef _WIN32
    return &maintenance::win32_elevation();
#else
    return nullptr;
#endif
}

}  // namespace

DesktopAPI::DesktopAPI(workflow::WorkflowManager& manager, maintenance::Updater updater)
    : manager(manager), diagnostics(elevation_platform(), running_program()), updater_(std::move(updater)) {}

Json DesktopAPI::diagnose_links(const Json& authorize) { return diagnostics.run(authorize).to_json(); }

void DesktopAPI::attach(WindowHost* host) { host_.store(host); }

namespace {

// The entry of the table for `name` once `args` fit it.
const Call& checked_call(std::string_view name, const Json& args) {
    const auto& table = call_table();
    const auto found = std::find_if(table.begin(), table.end(), [&](const Call& c) { return c.name == name; });
    if (found == table.end()) throw std::invalid_argument("Chamada desconhecida: " + std::string(name) + ".");
    if (!args.is_array()) throw std::invalid_argument("Argumentos devem vir em uma lista.");
    if (args.size() > found->max_args) {
        throw std::invalid_argument("A chamada " + std::string(name) + " aceita no máximo " +
                                    reports::counted(found->max_args, "argumento", "argumentos") + ".");
    }
    return *found;
}

workflow::RowPage row_page(std::int64_t offset, std::optional<std::int64_t> limit) {
    workflow::RowPage page{static_cast<std::size_t>(offset)};
    if (limit) page.limit = static_cast<std::size_t>(*limit);
    return page;
}

// A job's events as the page lists them, read by `read(limit, level)` from the manager or from
// the database of another process.
template <typename Read>
Json event_list(const Read& read, std::string_view level, std::int64_t limit) {
    const auto clamped = static_cast<int>(std::clamp<std::int64_t>(limit, 1, workflow::WorkflowDB::MAX_EVENT_LIMIT));
    const std::string_view every = level.empty() || level == "todos" ? std::string_view() : level;
    Json list = Json::array();
    for (const auto& event : read(clamped, every)) list.push_back(Json(event));
    return list;
}

}  // namespace

Json DesktopAPI::call(std::string_view name, const Json& args) {
    return _safe([&] {
        const Call& found = checked_call(name, args);
        const Args parsed(name, args);
        if (found.guard) return _keep_cwd([&] { return found.run(*this, parsed); });
        return found.run(*this, parsed);
    });
}

bool is_reading_call(std::string_view name) {
    const auto& table = call_table();
    return std::any_of(table.begin(), table.end(), [&](const Call& c) { return c.name == name && c.read; });
}

Json stored_call(const workflow::WorkflowDB& db, std::string_view name, const Json& args) {
    return _safe([&] {
        const Call& found = checked_call(name, args);
        if (!found.read) throw std::invalid_argument("A chamada " + std::string(name) + " só pode ser feita pelo processo que usa a pasta de dados.");
        const auto records = std::make_shared<std::vector<workflow::JobRecord>>(db.load());
        const auto record = [records](const std::string& id) -> const workflow::JobRecord& {
            const auto hit = std::find_if(records->begin(), records->end(),
                                          [&](const workflow::JobRecord& r) { return r.id == id; });
            if (hit == records->end()) throw workflow::UnknownJob(id);
            return *hit;
        };
        const JobSource stored{
            [records] {
                Json list = Json::array();
                for (auto job = records->rbegin(); job != records->rend(); ++job) list.push_back(workflow::_present(*job));
                return list;
            },
            [record](const std::string& id) { return workflow::_present(record(id)); },
            [record](const std::string& id, std::int64_t offset, std::optional<std::int64_t> limit) {
                return workflow::report_document(record(id), row_page(offset, limit));
            },
            [&db](const std::string& id, std::string_view level, std::int64_t limit) {
                return event_list([&](int n, std::string_view only) { return db.events(id, n, only); }, level, limit);
            }};
        return found.read(stored, Args(name, args));
    });
}

Json DesktopAPI::call_message(const std::string& message) {
    Json parsed;
    try {
        parsed = core::json_parse(message);
    } catch (const std::exception&) {
        return failure_envelope(INVALID_MESSAGE);
    }
    if (!parsed.is_object() || !parsed.contains("call") || !parsed["call"].is_string()) {
        return failure_envelope(INVALID_MESSAGE);
    }
    return call(parsed["call"].get<std::string>(), parsed.value("args", Json::array()));
}

Json DesktopAPI::boot(std::string_view phase) const { return boot_step(manager, phase); }

bool DesktopAPI::enter_workspace() {
    if (auto* host = host_.load()) host->enter_workspace();
    return true;
}

Json DesktopAPI::volumes() const {
    Json list = Json::array();
    for (const auto& volume : devices::connected_volumes()) list.push_back(devices::volume_object(volume));
    return list;
}

std::string DesktopAPI::select_folder() {
    auto* host = host_.load();
    const auto chosen = host ? host->choose_folder() : std::vector<std::string>{};
    return chosen.empty() ? std::string() : chosen.front();
}

Json DesktopAPI::select_files() {
    auto* host = host_.load();
    return file_selection(host ? host->choose_files() : std::vector<std::string>{});
}

Json DesktopAPI::preflight(const Json& spec) const { return Json(workflow::prepare(spec)); }

Json DesktopAPI::queue(const Json& spec, std::string_view policy) { return manager.enqueue(spec, policy); }

Json DesktopAPI::jobs() const {
    Json list = Json::array();
    for (auto& view : manager.list_jobs()) list.push_back(std::move(view));
    return list;
}

Json DesktopAPI::job(const std::string& id) const { return manager.job(id); }

Json DesktopAPI::report(const std::string& id, std::int64_t offset, std::optional<std::int64_t> limit) const {
    return manager.report(id, row_page(offset, limit));
}

Json DesktopAPI::events(const std::string& id, std::string_view level, std::int64_t limit) const {
    return event_list([&](int n, std::string_view only) { return manager.events(id, n, only); }, level, limit);
}

Json DesktopAPI::pause(const std::string& id) { return manager.pause(id); }
Json DesktopAPI::resume(const std::string& id) { return manager.resume(id); }
Json DesktopAPI::cancel(const std::string& id) { return manager.cancel(id); }
Json DesktopAPI::retry(const std::string& id) { return manager.resume_interrupted(id); }
Json DesktopAPI::check_now(const std::string& id) { return manager.check_now(id); }
Json DesktopAPI::eject_card(const std::string& id) { return manager.eject_card(id); }

Json DesktopAPI::known_backups(const std::string& source) { return manager.known_backups(source); }

Json DesktopAPI::inspect_destinations(const std::vector<std::string>& paths, std::uint64_t bytes_required) const {
    return devices::check_destinations(paths, bytes_required);
}

Json DesktopAPI::audit(const std::string& id) {
    const std::vector<std::string> snapshots = manager.manifests(id);
    if (snapshots.empty()) throw std::runtime_error(NO_MANIFEST);
    std::vector<Json> reports;
    for (const auto& snapshot : snapshots) {
        reports.push_back(reports::audit_manifest(snapshot, manager.data_root() / "auditorias"));
    }
    Json summary = reports::audit_summary(reports);
    manager.record_audit(id, {summary["checked"].get<std::uint64_t>(), summary["failed"].get<std::uint64_t>()});
    return summary;
}

ExportPlace DesktopAPI::export_place(const std::string& id) const {
    const Json view = manager.job(id);
    ExportPlace place;
    for (const auto& copy : view.value("copies", Json::array())) {
        std::error_code ignored;
        const std::string folder = copy.value("folder", "");
        if (std::filesystem::is_directory(folder, ignored)) {
            place.folder = folder;
            break;
        }
    }
    const std::string event = view.value("folder", "");
    if (!event.empty()) place.stem = event + " - relatório VELDAN " + id;
    return place;
}

Json DesktopAPI::export_pdf(const std::string& id) {
    auto* host = host_.load();
    const ExportPlace place = export_place(id);
    const std::string name = place.stem.empty() ? reports::pdf_name(id) : place.stem + ".pdf";
    const auto path = host ? host->choose_save_path(place.folder, name, PDF_EXPORT_TYPE) : std::nullopt;
    if (!path) return cancelled();
    write_export(manager, *path, manager.pdf_bytes(id, core::version_label()));
    return written(*path);
}

Json DesktopAPI::export_job(const std::string& id) {
    auto* host = host_.load();
    const ExportPlace place = export_place(id);
    const std::string name = place.stem.empty() ? "VELDAN_" + id + ".json" : place.stem + ".json";
    const auto path = host ? host->choose_save_path(place.folder, name, JSON_EXPORT_TYPE) : std::nullopt;
    if (!path) return cancelled();
    write_export(manager, *path, export_text(manager.report(id)));
    return written(*path);
}

std::string export_text(const Json& document) {
    // Line breaks inside texts are escaped in JSON, so every raw line feed is a layout break.
    return replace_all(core::json_pretty(document), "\n", "\r\n");
}

}  // namespace veldan::desktop
