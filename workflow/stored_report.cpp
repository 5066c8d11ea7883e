#include "workflow/stored_report.hpp"

#include "engine/config.hpp"

namespace veldan::workflow {

using core::Json;

namespace {

const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

std::string text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void count_outcome(const Json& outcome, FolderCounts& counts) {
    const bool error = !text(outcome, "error").empty();
    const std::string status = text(outcome, "status");
    const auto pending = outcome.find("pending_check");
    if (!text(outcome, "verified_sha256").empty() && !error) ++counts.verified;
    if (status == engine::STATUS_ERROR || status == engine::STATUS_NOT_PROCESSED || error) ++counts.failed;
    if (pending != outcome.end() && *pending == true && !error) ++counts.pending;
    if (!text(outcome, "target").empty()) ++counts.renamed;
}

// The outcomes of one report for backup folder `root`; a row without one counts as an empty
// outcome.
FolderCounts count_root(const Json& report, const std::string& root) {
    FolderCounts counts{root};
    const auto files = report.find("files");
    if (files == report.end() || !files->is_array()) return counts;
    for (const auto& row : *files) {
        const auto outcomes = row.find("destinations");
        const bool present = outcomes != row.end() && outcomes->is_object() && outcomes->contains(root);
        count_outcome(present ? outcomes->at(root) : empty_object(), counts);
    }
    return counts;
}

std::vector<FolderCounts> count_section(const Json& section) {
    std::vector<FolderCounts> counts;
    for (const Json* report : reports_of(section)) {
        const auto roots = report->find("prepared_destinations");
        if (roots == report->end() || !roots->is_array()) continue;
        for (const auto& root : *roots) {
            if (root.is_string()) counts.push_back(count_root(*report, root.get<std::string>()));
        }
    }
    return counts;
}

}  // namespace

const std::shared_ptr<const StoredReport::Held>& StoredReport::empty_held() {
    static const std::shared_ptr<const Held> empty = std::make_shared<const Held>();
    return empty;
}

StoredReport::StoredReport() : held_(empty_held()) {}

StoredReport::StoredReport(Json report) {
    if (report.is_null()) report = Json::object();
    auto counts = count_section(report);
    held_ = std::make_shared<const Held>(Held{std::move(report), std::move(counts)});
}

std::vector<const Json*> reports_of(const Json& section) {
    std::vector<const Json*> out;
    if (!section.is_object()) return out;
    if (const auto files = section.find("files"); files != section.end() && !files->is_null()) {
        out.push_back(&section);
        return out;
    }
    if (const auto reports = section.find("reports"); reports != section.end() && reports->is_array()) {
        for (const auto& report : *reports) {
            if (report.is_object()) out.push_back(&report);
        }
    }
    return out;
}

}  // namespace veldan::workflow
