#pragma once
// An engine report section held by a job record. The report of a large card runs to hundreds
// of megabytes, and a record is copied at every change of its state: copies share one report,
// which is never changed in place, only replaced. The per-folder counts the job views show are
// taken once, when the report is made, so that listing jobs never walks their files.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::workflow {

// The outcomes one report holds for one of its prepared backup folders.
struct FolderCounts {
    std::string root;
    std::uint64_t verified = 0;
    std::uint64_t failed = 0;
    std::uint64_t pending = 0;
    std::uint64_t renamed = 0;
};

class StoredReport {
public:
    // An empty object.
    StoredReport();
    // A null report is held as an empty object.
    StoredReport(core::Json report);  // NOLINT(google-explicit-constructor): a report is assigned like a value

    const core::Json& operator*() const { return held_->report; }
    const core::Json* operator->() const { return &held_->report; }

    // Every prepared folder of every report in the section, in the order the views visit them:
    // the section itself when it is one report, else the reports it holds.
    const std::vector<FolderCounts>& counts() const { return held_->counts; }

    // The very same report object: nothing to write again.
    bool same_as(const StoredReport& other) const { return held_ == other.held_; }
    bool operator==(const StoredReport& other) const { return same_as(other) || **this == *other; }

private:
    struct Held {
        core::Json report = core::Json::object();
        std::vector<FolderCounts> counts;
    };
    static const std::shared_ptr<const Held>& empty_held();
    std::shared_ptr<const Held> held_;
};

// The reports of a section: the section itself when its `files` is present and not null,
// otherwise the objects of its `reports` array.
std::vector<const core::Json*> reports_of(const core::Json& section);

}  // namespace veldan::workflow
