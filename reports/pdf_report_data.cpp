// What the client PDF shows, apart from where: labels, sizes, local times, the destination
// counts, the merged file list and the headline.
#include "reports/pdf_report.hpp"

#include "core/text.hpp"
#include "reports/copy_outcome.hpp"
#include "reports/pdf_report_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>

namespace veldan::reports {
namespace {

// States of a job that has not ended yet.
constexpr std::array<std::string_view, 9> RUNNING_STATES = {
    "QUEUED",        "INGESTING",   "DIRECT_COPY", "MASTER_VERIFIED", "DISTRIBUTING", "PENDING_DISTRIBUTION",
    "PENDING_CHECK", "FINAL_CHECK", "PAUSED"};

// A job that ended before its copies were all made: whatever its reports hold, that comes first.
constexpr std::array<std::pair<std::string_view, Headline>, 4> STOPPED_HEADLINES = {{
    {"CANCELLED", {RED, "TRABALHO CANCELADO · BACKUP NÃO CONCLUÍDO"}},
    {"ERROR", {RED, "TRABALHO COM FALHA · BACKUP NÃO CONCLUÍDO"}},
    {"DISTRIBUTION_ERROR", {RED, "FALHA NA DISTRIBUIÇÃO · BACKUP NÃO CONCLUÍDO"}},
    {"INTERRUPTED", {YELLOW, "TRABALHO INTERROMPIDO · BACKUP NÃO CONCLUÍDO"}},
}};
constexpr Headline PAUSED_HEADLINE{YELLOW, "TRABALHO PAUSADO · RELATÓRIO PARCIAL"};
constexpr Headline RUNNING_HEADLINE{YELLOW, "TRABALHO EM ANDAMENTO · RELATÓRIO PARCIAL"};
constexpr Headline CHECK_FAILED_HEADLINE{RED, "FALHA NA CHECAGEM FINAL · VERIFICAÇÃO NÃO CONCLUÍDA"};
constexpr Headline SHORT_HEADLINE{RED, "BACKUP INCOMPLETO · FALTAM ARQUIVOS OU DESTINOS"};
constexpr Headline FAILED_COPIES_HEADLINE{RED, "ATENÇÃO: HÁ CÓPIAS COM FALHA"};
constexpr Headline VERIFIED_HEADLINE{GREEN, "TODAS AS CÓPIAS VERIFICADAS POR SHA-256"};
constexpr Headline WRITTEN_HEADLINE{YELLOW, "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA"};

// Locale-independent: the decimal comma of the sizes is put in by hand.
std::string fixed(double value, int decimals) {
    std::array<char, 328> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

// A date and time read from ISO 8601 text; `offset` in seconds east of UTC when the text had one.
struct Stamp {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<int> offset;
};

// `count` decimal digits at `pos`, all of them present.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// "+HH:MM", "+HHMM", "+HH:MM:SS" or "Z" from `pos` to the end.
std::optional<int> parse_offset(std::string_view text, std::size_t pos) {
    const std::string_view rest = text.substr(pos);
    if (rest == "Z" || rest == "z") return 0;
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return std::nullopt;
    int hours = 0, minutes = 0, seconds = 0;
    if (!digits(rest, 1, 2, hours)) return std::nullopt;
    bool read = false;
    if (rest.size() == 5) {
        read = digits(rest, 3, 2, minutes);
    } else if (rest.size() == 6 || rest.size() == 9) {
        read = rest[3] == ':' && digits(rest, 4, 2, minutes) &&
               (rest.size() == 6 || (rest[6] == ':' && digits(rest, 7, 2, seconds)));
    }
    if (!read || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    const int total = hours * 3600 + minutes * 60 + seconds;
    return rest[0] == '-' ? -total : total;
}

// Dates, and dates with "T" or a blank and HH:MM[:SS[.fraction]], with an optional offset.
std::optional<Stamp> parse_stamp(std::string_view text) {
    Stamp s;
    if (!digits(text, 0, 4, s.year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, s.month) ||
        text[7] != '-' || !digits(text, 8, 2, s.day)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(s.year), std::chrono::month(s.month),
                                           std::chrono::day(s.day)};
    if (!date.ok()) return std::nullopt;
    if (text.size() == 10) return s;

    if ((text[10] != 'T' && text[10] != ' ') || !digits(text, 11, 2, s.hour) || text.size() < 16 ||
        text[13] != ':' || !digits(text, 14, 2, s.minute)) {
        return std::nullopt;
    }
    std::size_t pos = 16;
    if (pos < text.size() && text[pos] == ':') {
        if (!digits(text, pos + 1, 2, s.second)) return std::nullopt;
        pos += 3;
        if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
            const std::size_t start = ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
            if (pos == start) return std::nullopt;
        }
    }
    if (s.hour > 23 || s.minute > 59 || s.second > 59) return std::nullopt;
    if (pos < text.size()) {
        s.offset = parse_offset(text, pos);
        if (!s.offset) return std::nullopt;
    }
    return s;
}

std::string day_and_time(int year, int month, int day, int hour, int minute) {
    std::array<char, 48> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%02d/%02d/%04d %02d:%02d", day, month, year, hour, minute);
    return buffer.data();
}

std::string local_day_and_time(std::time_t when) {
    // The operator may change the machine's time zone while the program runs; re-read it.
    tzset();
    std::tm local{};
    localtime_r(&when, &local);
    return day_and_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

// The engine names a backup folder by the resolved destination joined with the event folder;
// a trailing separator on either text is no difference.
bool same_folder(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
    while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
    return a == b;
}

bool has_files(const core::Json& report) {
    const core::Json* files = fields::member(report, "files");
    return files && !files->is_null();
}

// Reports held whole, each with the rows of its own `files` list.
std::vector<EngineReport> held_whole(const std::vector<const core::Json*>& reports) {
    std::vector<EngineReport> out;
    out.reserve(reports.size());
    for (const core::Json* report : reports) out.push_back({report, core::rows_in(fields::list(*report, "files"))});
    return out;
}

// The conflict names of the first report's copies, leading back to the card's own paths.
std::map<std::string, std::string> aliases_of(std::span<const EngineReport> reports) {
    std::map<std::string, std::string> alias;
    if (reports.empty()) return alias;
    reports.front().files([&](const core::Json& row) {
        const core::Json* destinations = fields::member(row, "destinations");
        if (!destinations || !destinations->is_object()) return;
        for (const auto& [root, outcome] : destinations->items()) {
            if (fields::filled(outcome, "target")) alias[fields::text(outcome, "target")] = fields::text(row, "relative");
        }
    });
    return alias;
}

// What one row of a report, or one planned file, brings to the entry of its key.
struct Addition {
    std::string key;
    std::uint64_t size = 0;
    std::string sha256;
    std::int64_t copies = 0;
    std::int64_t ok = 0;
    // Planned files only make the entry of a file no report holds.
    bool planned = false;
};

Addition addition_of(const core::Json& row) {
    Addition addition;
    addition.key = fields::text(row, "relative");
    const core::Json* size = fields::member(row, "size");
    addition.size = size ? fields::count(*size) : 0;
    addition.sha256 = fields::text(row, "sha256");
    const core::Json* destinations = fields::member(row, "destinations");
    if (destinations && destinations->is_object()) {
        for (const auto& [root, outcome] : destinations->items()) {
            ++addition.copies;
            addition.ok += CopyOutcome(outcome).verified();
        }
    }
    return addition;
}

// One step of the list's making: the list so far, in display order, and what one report (or
// the plan) adds in that same order, met a row at a time. Only the entries of one key are held
// while the step goes on, so a card of a million files is listed in the room its list takes.
class MergeStep {
public:
    explicit MergeStep(const FileList& before) : before_(before) {}

    // False, from then on, once the additions come out of display order.
    bool add(Addition addition) {
        if (!ordered_) return false;
        std::string lowered = core::lower(addition.key);
        if (started_ && lowered < last_) return ordered_ = false;
        started_ = true;
        if (run_.empty() || lowered != last_) {
            flush_run();
            take_before(lowered);
        }
        last_ = std::move(lowered);
        join(addition);
        return true;
    }

    FileList finish() {
        flush_run();
        take_before(std::nullopt);
        return std::move(out_);
    }

private:
    // Moves the entries ordered before `lowered` to the new list, and those of `lowered` itself
    // into the run; every one that is left when there is no key.
    void take_before(const std::optional<std::string>& lowered) {
        while (next_ < before_.size()) {
            if (!pending_) {
                pending_ = before_[next_];
                pending_key_ = core::lower(pending_->key);
            }
            if (lowered && *lowered < pending_key_) return;
            if (lowered && *lowered == pending_key_) {
                run_.push_back(std::move(*pending_));
            } else {
                out_.push_back(*pending_);
            }
            pending_.reset();
            ++next_;
        }
    }

    void join(const Addition& addition) {
        auto entry = std::find_if(run_.begin(), run_.end(), [&](const ListedFile& e) { return e.key == addition.key; });
        if (entry == run_.end()) {
            entry = run_.insert(run_.end(), ListedFile{addition.key, addition.size, {}, 0, 0, 0});
        }
        if (addition.planned) return;
        if (entry->sha256.empty()) entry->sha256 = addition.sha256;
        entry->total += addition.copies;
        entry->copies += addition.copies;
        entry->ok += addition.ok;
    }

    void flush_run() {
        for (const ListedFile& entry : run_) out_.push_back(entry);
        run_.clear();
    }

    const FileList& before_;
    std::size_t next_ = 0;
    std::optional<ListedFile> pending_;
    std::string pending_key_;
    FileList out_;
    // The entries of the key last added: those of the list so far first, as they were met first.
    std::vector<ListedFile> run_;
    std::string last_;
    bool started_ = false;
    bool ordered_ = true;
};

// The list made a report at a time, each met in display order; nothing when one of them is not
// in that order.
std::optional<FileList> merged_in_order(std::span<const EngineReport> reports, const JobPlan& plan) {
    const std::map<std::string, std::string> alias = aliases_of(reports);
    FileList list;
    for (std::size_t r = 0; r < reports.size(); ++r) {
        MergeStep step(list);
        // Rows under a conflict name join their file's own entry, out of their report's order.
        std::vector<Addition> renamed;
        bool ordered = true;
        reports[r].files([&](const core::Json& row) {
            if (!ordered) return;
            Addition addition = addition_of(row);
            if (r > 0) {
                const auto found = alias.find(addition.key);
                if (found != alias.end()) {
                    addition.key = found->second;
                    renamed.push_back(std::move(addition));
                    return;
                }
            }
            ordered = step.add(std::move(addition));
        });
        if (!ordered) return std::nullopt;
        list = step.finish();
        if (renamed.empty()) continue;
        std::stable_sort(renamed.begin(), renamed.end(),
                         [](const Addition& a, const Addition& b) { return core::lower(a.key) < core::lower(b.key); });
        MergeStep joined(list);
        for (Addition& addition : renamed) joined.add(std::move(addition));
        list = joined.finish();
    }
    if (plan.files) {
        MergeStep step(list);
        bool ordered = true;
        plan.files([&](const JobPlan::File& file) {
            if (ordered) ordered = step.add(Addition{file.relative, file.size, {}, 0, 0, true});
        });
        if (!ordered) return std::nullopt;
        list = step.finish();
    }
    return list;
}

// The entries of every file the reports and the plan name, in the order first met. A deque, so
// that the index can name each entry by the key it holds.
std::deque<ListedFile> merged_entries(std::span<const EngineReport> reports, const JobPlan& plan) {
    // A copy the primary folder holds under a conflict name is found again by the distribution
    // under that name; this leads it back to the card's own path.
    const std::map<std::string, std::string> alias = aliases_of(reports);

    std::deque<ListedFile> entries;
    std::unordered_map<std::string_view, std::size_t> index;
    // The entry of `key`, made with `size` when there is none yet.
    const auto entry_of = [&](const std::string& key, std::uint64_t size) -> ListedFile& {
        const auto found = index.find(key);
        if (found != index.end()) return entries[found->second];
        ListedFile& fresh = entries.emplace_back();
        fresh.key = key;
        fresh.size = size;
        index.emplace(fresh.key, entries.size() - 1);
        return fresh;
    };
    for (std::size_t r = 0; r < reports.size(); ++r) {
        reports[r].files([&](const core::Json& row) {
            std::string key = fields::text(row, "relative");
            if (r > 0) {
                const auto found = alias.find(key);
                if (found != alias.end()) key = found->second;
            }
            const core::Json* size = fields::member(row, "size");
            ListedFile& entry = entry_of(key, size ? fields::count(*size) : 0);
            if (entry.sha256.empty()) entry.sha256 = fields::text(row, "sha256");

            const core::Json* destinations = fields::member(row, "destinations");
            if (!destinations || !destinations->is_object()) return;
            for (const auto& [root, outcome] : destinations->items()) {
                ++entry.total;
                ++entry.copies;
                entry.ok += CopyOutcome(outcome).verified();
            }
        });
    }
    if (plan.files) {
        plan.files([&](const JobPlan::File& file) {
            if (!index.contains(file.relative)) entry_of(file.relative, file.size);
        });
    }
    return entries;
}

// The places of `entries` sorted by key in lower case, ties in the order first met.
std::vector<std::size_t> display_order(const std::deque<ListedFile>& entries) {
    std::vector<std::string> lowered;
    lowered.reserve(entries.size());
    for (const ListedFile& entry : entries) lowered.push_back(core::lower(entry.key));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lowered[a] < lowered[b]; });
    return order;
}

// The moment `stamp` names, its offset taken away; one without an offset is taken as UTC.
std::chrono::sys_seconds utc_of(const Stamp& stamp) {
    using namespace std::chrono;
    return sys_days(year_month_day(year(stamp.year), month(stamp.month), day(stamp.day))) + hours(stamp.hour) +
           minutes(stamp.minute) + seconds(stamp.second) - seconds(stamp.offset.value_or(0));
}

}  // namespace

void JobPlan::list_files(std::vector<File> listed) {
    file_count = listed.size();
    files = [kept = std::make_shared<const std::vector<File>>(std::move(listed))](const FileVisitor& visit) {
        for (const File& file : *kept) visit(file);
    };
}

bool job_running(std::string_view state) {
    return std::find(RUNNING_STATES.begin(), RUNNING_STATES.end(), state) != RUNNING_STATES.end();
}

std::string state_label(std::string_view state) {
    for (const auto& [name, label] : STATE_LABELS) {
        if (name == state) return std::string(label);
    }
    return std::string(state);
}

std::string pdf_name(std::string_view id) { return "VELDAN_RELATORIO_" + std::string(id) + ".pdf"; }

std::string human(double bytes) {
    static constexpr std::array<std::string_view, 5> UNITS = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    while (unit + 1 < UNITS.size() && !(bytes < 1024)) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0) return fixed(bytes, 0) + " B";
    std::string number = fixed(bytes, 1);
    std::replace(number.begin(), number.end(), '.', ',');
    return number + " " + std::string(UNITS[unit]);
}

std::string human(const core::Json& bytes) {
    if (bytes.is_number_unsigned()) return human(static_cast<double>(bytes.get<std::uint64_t>()));
    if (bytes.is_number()) return human(bytes.get<double>());
    return human(0.0);
}

std::string _when(const core::Json& value) {
    const std::string text = fields::text(value);
    if (text.empty()) return std::string(NO_VALUE);
    const std::optional<Stamp> stamp = value.is_string() ? parse_stamp(text) : std::nullopt;
    if (!stamp) return text;
    if (!stamp->offset) return day_and_time(stamp->year, stamp->month, stamp->day, stamp->hour, stamp->minute);
    return local_day_and_time(std::chrono::system_clock::to_time_t(utc_of(*stamp)));
}

JobSpan job_span(std::span<const core::Json* const> heads, const std::string& created) {
    // Texts compare like the stamps they are (all UTC with the same offset); a report without a
    // start stamp makes the smallest one empty, and then the job's own creation time stands in.
    JobSpan span;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        const std::string started = fields::text(*heads[i], "started_at");
        span.started = i == 0 ? started : std::min(span.started, started);
        span.finished = std::max(span.finished, fields::text(*heads[i], "finished_at"));
    }
    if (span.started.empty()) span.started = created;
    const auto start = parse_stamp(span.started);
    const auto end = parse_stamp(span.finished);
    if (start && end && start->offset && end->offset && utc_of(*end) >= utc_of(*start)) {
        span.seconds = static_cast<std::uint64_t>((utc_of(*end) - utc_of(*start)).count());
    }
    return span;
}

std::string now_local() { return local_day_and_time(std::time(nullptr)); }

std::vector<EngineReport> section_reports(const core::Json& section, const SectionRows& rows) {
    std::vector<EngineReport> out;
    if (has_files(section)) out.push_back({&section, rows(std::nullopt)});
    const core::Json& listed = fields::list(section, "reports");
    for (std::size_t place = 0; place < listed.size(); ++place) {
        if (has_files(listed[place])) out.push_back({&listed[place], rows(place)});
    }
    return out;
}

std::vector<EngineReport> engine_reports(const core::Json& doc) {
    std::vector<EngineReport> out;
    for (std::string_view name : {"primary", "secondary"}) {
        const core::Json* section = fields::member(doc, name);
        if (!section) continue;
        const auto rows = [&](std::optional<std::size_t> place) {
            const core::Json& report = place ? fields::list(*section, "reports")[*place] : *section;
            return core::rows_in(fields::list(report, "files"));
        };
        for (EngineReport& report : section_reports(*section, rows)) out.push_back(std::move(report));
    }
    return out;
}

std::vector<const core::Json*> report_list(const core::Json& doc) {
    std::vector<const core::Json*> out;
    for (const EngineReport& report : engine_reports(doc)) out.push_back(report.head);
    return out;
}

std::vector<DestinationLine> destination_lines(std::span<const EngineReport> reports, const JobPlan& plan) {
    std::vector<DestinationLine> lines;
    const auto planned_files = static_cast<std::int64_t>(plan.file_count);
    for (const EngineReport& report : reports) {
        const std::size_t first = lines.size();
        for (const core::Json& root : fields::list(*report.head, "prepared_destinations")) {
            DestinationLine line;
            line.root = fields::text(root);
            line.seal = seal_of(*report.head, line.root);
            lines.push_back(std::move(line));
        }
        if (lines.size() == first) continue;
        std::int64_t rows = 0;
        report.files([&](const core::Json& row) {
            ++rows;
            for (std::size_t i = first; i < lines.size(); ++i) {
                const CopyOutcome outcome = CopyOutcome::of(row, lines[i].root);
                lines[i].verified += outcome.verified();
                lines[i].failed += outcome.failed();
                lines[i].pending += outcome.pending();
            }
        });
        for (std::size_t i = first; i < lines.size(); ++i) {
            lines[i].total = rows;
            // A run that stopped early has no rows for the files it never reached.
            if (lines[i].total < planned_files) {
                lines[i].missing = planned_files - lines[i].total;
                lines[i].total = planned_files;
            }
        }
    }
    if (plan.backup_folders.empty()) return lines;

    std::vector<DestinationLine> ordered;
    std::vector<bool> placed(lines.size(), false);
    for (const std::string& folder : plan.backup_folders) {
        bool found = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (placed[i] || !same_folder(lines[i].root, folder)) continue;
            ordered.push_back(lines[i]);
            placed[i] = found = true;
        }
        if (!found) {
            DestinationLine unreached;
            unreached.root = folder;
            unreached.total = unreached.missing = planned_files;
            unreached.reached = false;
            ordered.push_back(std::move(unreached));
        }
    }
    // A folder a report names and the job does not is still shown, after the job's own: nothing
    // a report holds is left out.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!placed[i]) ordered.push_back(std::move(lines[i]));
    }
    return ordered;
}

std::vector<DestinationLine> destination_lines(const std::vector<const core::Json*>& reports, const JobPlan& plan) {
    return destination_lines(held_whole(reports), plan);
}

FileList file_entries(std::span<const EngineReport> reports, const JobPlan& plan) {
    // Reports list their rows in the order of a card's scan, which is this one: the list is made
    // as they are read. Rows in another order are gathered whole first.
    std::optional<FileList> list = merged_in_order(reports, plan);
    if (!list) {
        std::deque<ListedFile> entries = merged_entries(reports, plan);
        list.emplace();
        for (std::size_t i : display_order(entries)) list->push_back(entries[i]);
    }
    // A copy the job meant to make and no report holds is a copy missing, not one fewer asked.
    list->count_at_least(static_cast<std::int64_t>(plan.backup_folders.size()));
    return std::move(*list);
}

FileList file_entries(const std::vector<const core::Json*>& reports, const JobPlan& plan) {
    return file_entries(held_whole(reports), plan);
}

Headline headline(const std::vector<DestinationLine>& lines, std::string_view state) {
    for (const auto& [stopped, head] : STOPPED_HEADLINES) {
        if (stopped == state) return head;
    }
    if (state == "PAUSED") return PAUSED_HEADLINE;
    if (job_running(state)) return RUNNING_HEADLINE;
    if (std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.failed > 0; })) {
        return FAILED_COPIES_HEADLINE;
    }
    if (state == "CHECK_ERROR") return CHECK_FAILED_HEADLINE;
    // A file of the job that no report has a row for leaves every line short of it.
    if (std::any_of(lines.begin(), lines.end(), [](const auto& l) { return !l.reached || l.missing > 0; })) {
        return SHORT_HEADLINE;
    }
    const bool all_verified = !lines.empty() &&
                              std::all_of(lines.begin(), lines.end(), [](const auto& l) { return l.correct(); }) &&
                              state == "VERIFIED";
    return all_verified ? VERIFIED_HEADLINE : WRITTEN_HEADLINE;
}

}  // namespace veldan::reports
