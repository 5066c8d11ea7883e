#pragma once
// The client PDF report of one job: what was copied where, which copies were read back and
// matched their SHA-256, and what that proves. It is laid out from the job view and the engine
// reports of both phases, and marks a copy as verified only when an engine report holds a
// verified hash for it.
//
// A report's rows come as a stream: a card of a hundred thousand files has that many rows in
// each report, read from where they wait a piece at a time and never held, and the pages go to
// the file as they are drawn. The job's report document ({job, primary, secondary}) held whole
// in memory is one such source. Everything comes in as JSON so that this library needs nothing
// of the workflow.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "reports/mhl_seal.hpp"
#include "reports/pdf_file_list.hpp"
#include "reports/pdf.hpp"

namespace veldan::reports {

inline constexpr Color DARK{0.04, 0.04, 0.04};
inline constexpr Color GREEN{0.0, 0.55, 0.28};
inline constexpr Color RED{0.75, 0.15, 0.12};
inline constexpr Color YELLOW{0.72, 0.5, 0.0};
inline constexpr Color GREY{0.42, 0.42, 0.42};

// The display text of each job state.
inline constexpr std::pair<std::string_view, std::string_view> STATE_LABELS[] = {
    {"VERIFIED", "Verificado"},
    {"COPIED", "Copiado · checagem pendente"},
    {"CHECK_ERROR", "Falha na checagem"},
    {"ERROR", "Falha"},
    {"DISTRIBUTION_ERROR", "Falha na distribuição"},
    {"CANCELLED", "Cancelado"},
    {"INTERRUPTED", "Interrompido"},
    {"PAUSED", "Pausado"},
    {"QUEUED", "Na fila"},
    {"INGESTING", "Copiando"},
    {"DIRECT_COPY", "Cópia direta"},
    {"MASTER_VERIFIED", "Principal verificada"},
    {"DISTRIBUTING", "Distribuindo"},
    {"PENDING_DISTRIBUTION", "Distribuição na fila"},
    {"PENDING_CHECK", "Checagem na fila"},
    {"FINAL_CHECK", "Checagem final"},
};

// Shown for a value that is empty or missing.
inline constexpr std::string_view NO_VALUE = "—";

// The label of `state`, or the identifier itself for a state without one.
std::string state_label(std::string_view state);

// "VELDAN_RELATORIO_{id}.pdf".
std::string pdf_name(std::string_view id);

// A byte count as "0 B", "1023 B", "1,5 KB", "2,0 GB"; TB is the largest unit. Null, and
// anything that is not a number, count as 0.
std::string human(double bytes);
std::string human(const core::Json& bytes);

// A stored ISO 8601 time stamp as local "dd/mm/yyyy HH:MM": one with an offset is converted to
// the local time zone, one without is taken as local already. A value that cannot be read
// shows its own text, and null or an empty text shows "—".
std::string _when(const core::Json& value);
// Now, local, in the same form.
std::string now_local();

// When a job's copying began and ended, from the heads of its engine reports: the earliest
// start (the job's creation, `created`, when a report has none), the latest end (empty while
// none has ended), and the whole seconds between the two when both can be read.
struct JobSpan {
    std::string started;
    std::string finished;
    std::optional<std::uint64_t> seconds;
};
JobSpan job_span(std::span<const core::Json* const> heads, const std::string& created);

// What the job set out to do, taken from its record. The report is held against it, so that a
// backup folder no report reached and a file no report copied are listed all the same. Left
// empty when not known: the report then shows what the engine reports hold.
struct JobPlan {
    struct File {
        std::string relative;
        std::uint64_t size = 0;
    };
    using FileVisitor = std::function<void(const File&)>;
    // Every backup folder of the job in the job's order, named as the engine names it.
    std::vector<std::string> backup_folders;
    // Every file of the source, keyed as the reports' rows key it, with its size when queued,
    // handed over in order from where the job keeps its list; how many there are.
    std::function<void(const FileVisitor&)> files;
    std::uint64_t file_count = 0;
    // The label of the drive that holds each backup folder, when it has one.
    std::map<std::string, std::string> labels;

    // Takes `listed` as the files.
    void list_files(std::vector<File> listed);
};

// The job is still queued, working or paused: what its reports lack may still come.
bool job_running(std::string_view state);

// One engine report as the layout reads it: its members, of which `files` is never read, and
// the rows of its `files` list, handed one at a time.
struct EngineReport {
    const core::Json* head;
    core::Rows files;
};

// The rows of one report of a section: of the section itself for nothing, else of the report at
// that place in the section's `reports` list.
using SectionRows = std::function<core::Rows(std::optional<std::size_t> place)>;

// The engine reports of one section (the primary or the secondary one), in order: the section
// itself when it has a `files` list (present and not null), then each report of its `reports`
// list that has one. Heads point into `section`.
std::vector<EngineReport> section_reports(const core::Json& section, const SectionRows& rows);

// The engine reports of a document held whole: those of its primary section, then those of its
// secondary one, with their rows read from the document.
std::vector<EngineReport> engine_reports(const core::Json& doc);
// The same reports without their rows. Pointers into `doc`.
std::vector<const core::Json*> report_list(const core::Json& doc);

// One prepared backup folder of one report, with its copies counted over the report's rows.
struct DestinationLine {
    std::string root;
    std::int64_t verified = 0;
    std::int64_t failed = 0;
    std::int64_t pending = 0;
    std::int64_t total = 0;
    // Files of the job the report holds no row for (counted in `total`).
    std::int64_t missing = 0;
    // False for a backup folder of the job that no report prepared.
    bool reached = true;
    // The ASC MHL history the run sealed in the folder; nothing without one.
    std::optional<Seal> seal;

    // Every file of the report has a verified copy here.
    bool correct() const { return total > 0 && verified == total; }
};

// One line per prepared backup folder of each report, a folder in two reports twice. With a
// plan, the lines follow the job's order of folders, a folder no report prepared gets a line
// of its own, and every line counts the job's files. Each report's rows are read once.
std::vector<DestinationLine> destination_lines(std::span<const EngineReport> reports, const JobPlan& plan = {});
// The same for reports held whole.
std::vector<DestinationLine> destination_lines(const std::vector<const core::Json*>& reports,
                                               const JobPlan& plan = {});


// The file list in display order (by key in lower case, ties in the order first met). Rows of
// later reports that copied a file the first report stored under a conflict name join that
// file's own entry. With a plan, every file of the job is listed and counts one copy per
// backup folder of the job. The first report's rows are read twice (its conflict names first),
// every other report's once.
FileList file_entries(std::span<const EngineReport> reports, const JobPlan& plan = {});
// The same for reports held whole.
FileList file_entries(const std::vector<const core::Json*>& reports, const JobPlan& plan = {});

struct Headline {
    Color color;
    std::string_view title;
};

// A job that stopped, failed or is still running says so first. Otherwise: red when any copy
// failed, when the final check failed, or when the reports lack files or folders of the job;
// green only when every backup folder holds a verified copy of every file and the job ended
// VERIFIED; yellow otherwise.
Headline headline(const std::vector<DestinationLine>& lines, std::string_view state);

// Draws the whole report of the job whose view is `job` into `pdf`, footers included, keeping
// every page; `version` is the label shown in the footers.
void lay_out_job_report(PDF& pdf, const core::Json& job, std::span<const EngineReport> reports,
                        const std::string& version, const JobPlan& plan = {});
void lay_out_job_report(PDF& pdf, const core::Json& doc, const std::string& version, const JobPlan& plan = {});

// Lays out the report and saves it at `path`, which it returns. The pages go to the file as they
// are drawn.
std::filesystem::path build_job_pdf(const core::Json& job, std::span<const EngineReport> reports,
                                    const std::filesystem::path& path, const std::string& version = "",
                                    const JobPlan& plan = {});
std::filesystem::path build_job_pdf(const core::Json& doc, const std::filesystem::path& path,
                                    const std::string& version = "", const JobPlan& plan = {});
// The same report as the bytes of a PDF file, for a caller that decides how it is written.
std::string job_pdf_bytes(const core::Json& job, std::span<const EngineReport> reports,
                          const std::string& version = "", const JobPlan& plan = {});
std::string job_pdf_bytes(const core::Json& doc, const std::string& version = "", const JobPlan& plan = {});

}  // namespace veldan::reports
