#pragma once
// An engine report section held by a job record. The report of a large card runs to hundreds
// of megabytes, and a record is copied at every change of its state and kept for as long as
// the program runs: copies share one report, which is never changed in place, only replaced;
// its rows wait on disk, and memory holds the rest of it with the per-folder counts the job
// views show, taken once when the report is made.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engine/backup_report.hpp"
#include "engine/report_state.hpp"
#include "workflow/section_pieces.hpp"

namespace veldan::workflow {

// The first copy of a folder that failed with an error: which file, the engine's text and the
// cause the engine found (engine/copy_cause.hpp), empty when it found none.
struct CopyFailure {
    std::string file;
    std::string error;
    std::string cause;

    bool operator==(const CopyFailure&) const = default;
};

// The outcomes one report holds for one of its prepared backup folders.
struct FolderCounts {
    std::string root;
    std::uint64_t verified = 0;
    std::uint64_t failed = 0;
    std::uint64_t pending = 0;
    std::uint64_t renamed = 0;
    std::optional<CopyFailure> first_failure;

    bool operator==(const FolderCounts&) const = default;
};

void to_json(core::Json& json, const FolderCounts& counts);
void from_json(const core::Json& json, FolderCounts& counts);

// A page of a report's rows: the `files` and `inventory` entries from `offset`, at most `limit`
// of each; every row when there is no limit.
struct RowPage {
    std::size_t offset = 0;
    std::optional<std::size_t> limit;
};

class StoredReport {
public:
    // An empty object.
    StoredReport();
    // A null report is held as an empty object.
    StoredReport(const core::Json& report);  // NOLINT(google-explicit-constructor): assigned like a value
    // An engine run's report, read from where the run keeps its rows; never held whole.
    explicit StoredReport(const engine::BackupReport& report);
    // A direct copy's set: its state and the reports of its engines, in order.
    static StoredReport set(engine::ReportState state, const std::vector<StoredReport>& reports);
    // A section from its compact JSON text, as the database keeps it, parsed one row at a time;
    // an empty text is an empty object. Throws nlohmann::json::exception on bad text.
    static StoredReport from_text(std::string_view text);
    // The same from a text of `length` bytes that `pieces` hands to its sink a piece at a time,
    // in order. A large text goes to disk as it comes and is never held whole; `pieces` may be
    // called twice when the disk refuses it.
    using TextPieces = std::function<void(const std::function<void(std::string_view)>& sink)>;
    static StoredReport from_pieces(std::uint64_t length, const TextPieces& pieces);
    // A section stored with its lists in pieces in the database: `head` as operator* gives it,
    // `counts` as counts() gives them. Nothing of the lists is read until asked for.
    static StoredReport in_database(core::Json head, std::vector<FolderCounts> counts,
                                    std::shared_ptr<const SectionPieces> pieces);

    // The section without its rows: every report in it keeps its members, with `files` and
    // `inventory` emptied.
    const core::Json& operator*() const { return held_->head; }
    const core::Json* operator->() const { return &held_->head; }
    // The whole section, rows included, read back from where they wait.
    core::Json whole() const;
    // The section with its reports holding only the page of their rows asked for; the whole
    // section when the page has no limit.
    core::Json page(const RowPage& page) const;
    // The compact JSON text of the whole section.
    std::string text() const;
    // The rows of the list `list` ("files" or "inventory") of one report of the section, in
    // order, read one at a time from where they wait: `report` is its place in a set's
    // `reports`, nothing for a section that is one report. Valid while this section lives.
    core::Rows rows(std::optional<std::size_t> report = std::nullopt, std::string list = "files") const;

    // Every prepared folder of every report in the section, in the order the views visit them:
    // the section itself when it is one report, else the reports it holds.
    const std::vector<FolderCounts>& counts() const { return held_->counts; }

    // Every list of the section, in the order of its text: the place of its report in a set
    // (nothing for a section that is one report) and its name.
    using ListPlace = std::pair<std::optional<std::size_t>, std::string>;
    std::vector<ListPlace> lists() const;
    // Hands every row of the section's reports to `visit` in the order of the text, with the
    // place of its report in a set (nothing for a section that is one report) and its list.
    using RowWalker =
        std::function<void(std::optional<std::size_t> place, const std::string& list, const core::Json& row)>;
    void walk_rows(const RowWalker& visit) const;
    // Where the lists wait in the database, or nothing for a section made or read whole in this run.
    const SectionPieces* pieces() const { return held_->pieces.get(); }

    // The very same report object: nothing to write again.
    bool same_as(const StoredReport& other) const { return held_ == other.held_; }
    bool operator==(const StoredReport& other) const { return same_as(other) || text() == other.text(); }

private:
    struct Held {
        core::Json head = core::Json::object();
        std::vector<FolderCounts> counts;
        // The compact text of a small section; a large one waits on disk.
        std::string text = "{}";
        std::optional<std::pair<std::uint64_t, std::uint64_t>> on_disk;  // offset, length
        std::shared_ptr<const SectionPieces> pieces;
    };
    static const std::shared_ptr<const Held>& empty_held();
    // The section with the rows of `page` of every list read from the database.
    core::Json filled(const RowPage& page) const;
    // Runs a parse of the section's text with the callback it is given.
    using ParseWith = std::function<core::Json(const core::Json::parser_callback_t&)>;
    // The section's head and counts, from its text.
    static Held read_head(const ParseWith& parse_with);
    // Hands every row of the section's text to `visit`, as walk_rows does, and returns the
    // section without them.
    static core::Json walk_text(const ParseWith& parse_with, const RowWalker& visit);
    std::uint64_t text_size() const;
    // Hands the section's compact text to `sink` a piece at a time, in order.
    void text_pieces(const std::function<void(std::string_view)>& sink) const;
    // Parses the whole section with `callback`, reading it from disk a piece at a time.
    core::Json parse(const core::Json::parser_callback_t& callback) const;
    // Holds `text` as the section's, on disk when it is large.
    void keep(Held held, std::string text);
    std::shared_ptr<const Held> held_;
};

// The reports of a section: the section itself when its `files` is present and not null,
// otherwise the objects of its `reports` array.
std::vector<const core::Json*> reports_of(const core::Json& section);


}  // namespace veldan::workflow
