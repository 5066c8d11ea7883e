#include "workflow/job_record.hpp"

#include <stdexcept>

#include "core/time.hpp"

namespace veldan::workflow {

using core::Json;

namespace {

Json optional_integer(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::optional<std::int64_t> read_optional_integer(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::int64_t>();
}

Json volume_json(const std::optional<SourceVolumeIdentity>& volume) {
    if (!volume) return Json::object();
    return Json{{"root", volume->root}, {"serial", optional_integer(volume->serial)},
                {"disk", optional_integer(volume->disk)}};
}

std::optional<SourceVolumeIdentity> read_volume(const Json& json) {
    if (json.is_object() && json.empty()) return std::nullopt;
    return SourceVolumeIdentity{json.at("root").get<std::string>(), read_optional_integer(json.at("serial")),
                                read_optional_integer(json.at("disk"))};
}

}  // namespace

std::string stamp() { return core::timestamp(); }

JobState stored_state(std::string_view name) {
    const auto state = parse_state(name);
    if (!state) throw std::invalid_argument("Estado de trabalho desconhecido: " + std::string(name));
    return *state;
}

void to_json(Json& json, const SnapshotEntry& entry) {
    json = Json{{"relative", entry.relative}, {"size", entry.size}, {"mtime_ns", entry.mtime_ns}};
}

void from_json(const Json& json, SnapshotEntry& entry) {
    json.at("relative").get_to(entry.relative);
    json.at("size").get_to(entry.size);
    json.at("mtime_ns").get_to(entry.mtime_ns);
}

namespace {

// The members of what the operator asked, in their order, but the history's format, which both
// forms write last.
Json asked_json(const JobRequest& request) {
    Json json = Json::object();
    json["source"] = request.source;
    json["selected"] = request.selected;
    json["folder"] = request.folder;
    json["mode"] = request.mode;
    json["destinations"] = request.destinations;
    json["primary"] = request.primary;
    json["direct_strategy"] = request.direct_strategy;
    json["final_check"] = request.final_check;
    json["include_root_folder"] = request.include_root_folder;
    json["client"] = request.client;
    json["operator"] = request.operator_name;
    return json;
}

// The request's members in their order; its long lists empty unless `lists`.
Json request_json(const StoredRequest& request, bool lists) {
    const auto list = [lists](const auto& items) { return lists ? Json(items) : Json::array(); };
    Json json = asked_json(request);
    json["files"] = list(request.files);
    json["directories"] = list(request.directories);
    json["total_files"] = request.total_files;
    json["total_bytes"] = request.total_bytes;
    json["rename_conflicts"] = request.rename_conflicts;
    json["source_snapshot"] = list(request.source_snapshot);
    json["source_volume"] = volume_json(request.source_volume);
    json["mhl"] = request.mhl;
    return json;
}

}  // namespace

void to_json(Json& json, const JobRequest& request) {
    json = asked_json(request);
    json["mhl"] = request.mhl;
}

void to_json(Json& json, const StoredRequest& request) { json = request_json(request, true); }

Json request_head(const StoredRequest& request) { return request_json(request, false); }

void from_json(const Json& json, StoredRequest& request) {
    json.at("source").get_to(request.source);
    json.at("selected").get_to(request.selected);
    json.at("folder").get_to(request.folder);
    json.at("mode").get_to(request.mode);
    json.at("destinations").get_to(request.destinations);
    json.at("primary").get_to(request.primary);
    json.at("direct_strategy").get_to(request.direct_strategy);
    json.at("final_check").get_to(request.final_check);
    json.at("include_root_folder").get_to(request.include_root_folder);
    json.at("client").get_to(request.client);
    json.at("operator").get_to(request.operator_name);
    request.files = json.at("files").get<std::vector<std::string>>();
    request.directories = json.at("directories").get<std::vector<std::string>>();
    json.at("total_files").get_to(request.total_files);
    json.at("total_bytes").get_to(request.total_bytes);
    json.at("rename_conflicts").get_to(request.rename_conflicts);
    request.source_snapshot = json.at("source_snapshot").get<std::vector<SnapshotEntry>>();
    request.source_volume = read_volume(json.at("source_volume"));
    request.mhl = json.value("mhl", std::string(DEFAULT_HISTORY_FORMAT));
}

void to_json(Json& json, const JobProgress& progress) {
    Json destinations = Json::object();
    for (const auto& [folder, bytes] : progress.destinations) {
        destinations[folder] = Json{{"done", bytes.done}, {"total", bytes.total}};
    }
    json = Json{{"stage_percent", progress.stage_percent},
                {"bytes_done", progress.bytes_done},
                {"bytes_total", progress.bytes_total},
                {"destinations", std::move(destinations)},
                {"current_file", progress.current_file},
                {"speed_bps", progress.speed_bps}};
}

void from_json(const Json& json, JobProgress& progress) {
    json.at("stage_percent").get_to(progress.stage_percent);
    json.at("bytes_done").get_to(progress.bytes_done);
    json.at("bytes_total").get_to(progress.bytes_total);
    progress.destinations.clear();
    for (const auto& [folder, bytes] : json.at("destinations").items()) {
        progress.destinations.emplace_back(
            folder, DestinationProgress{bytes.at("done").get<std::uint64_t>(), bytes.at("total").get<std::uint64_t>()});
    }
    json.at("current_file").get_to(progress.current_file);
    json.at("speed_bps").get_to(progress.speed_bps);
}

void to_json(Json& json, const JobRecord& record) {
    json = Json{{"id", record.id},
                {"created", record.created},
                {"updated", record.updated},
                {"state", record.state},
                {"stage", record.stage},
                {"detail", record.detail},
                {"request", record.request},
                {"folder", record.folder},
                {"progress", record.progress},
                {"master_report", record.master_report.whole()},
                {"distribution_report", record.distribution_report.whole()}};
}

void from_json(const Json& json, JobRecord& record) {
    json.at("id").get_to(record.id);
    json.at("created").get_to(record.created);
    json.at("updated").get_to(record.updated);
    record.state = stored_state(json.at("state").get<std::string>());
    json.at("stage").get_to(record.stage);
    json.at("detail").get_to(record.detail);
    json.at("request").get_to(record.request);
    json.at("folder").get_to(record.folder);
    json.at("progress").get_to(record.progress);
    record.master_report = json.at("master_report");
    record.distribution_report = json.at("distribution_report");
    record.previous_state.reset();
    record.recheck = false;
    record.cancel_requested = false;
}

}  // namespace veldan::workflow
