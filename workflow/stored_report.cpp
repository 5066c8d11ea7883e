#include "workflow/stored_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <map>
#include <mutex>
#include <streambuf>
#include <stdexcept>
#include <system_error>

#include "core/fs.hpp"
#include "engine/config.hpp"

namespace veldan::workflow {

using core::Json;

namespace {

const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

void count_outcome(const Json& row, const Json& outcome, FolderCounts& counts) {
    const reports::CopyOutcome copy(outcome);
    if (copy.has_error() && !counts.first_failure) {
        counts.first_failure = CopyFailure{core::string_member(row, "relative"), std::string(copy.error()),
                                           core::string_member(outcome, "cause")};
    }
    counts.verified += copy.verified();
    counts.failed += copy.failed();
    counts.pending += copy.pending();
    if (!core::string_member(outcome, "target").empty()) ++counts.renamed;
}

void start_counts(const Json& roots, std::vector<FolderCounts>& counts) {
    counts.clear();
    if (!roots.is_array()) return;
    for (const auto& root : roots) {
        if (root.is_string()) counts.push_back(FolderCounts{root.get<std::string>()});
    }
}

void count_row(const Json& row, std::vector<FolderCounts>& counts) {
    const auto outcomes = row.find("destinations");
    for (auto& folder : counts) {
        const bool present = outcomes != row.end() && outcomes->is_object() && outcomes->contains(folder.root);
        count_outcome(row, present ? outcomes->at(folder.root) : empty_object(), folder);
    }
}

// The outcomes of one report for each of its prepared folders, in their order; a row without
// one counts as an empty outcome.
std::vector<FolderCounts> count_report(const Json& report, const core::Rows& files) {
    std::vector<FolderCounts> counts;
    const auto roots = report.find("prepared_destinations");
    if (roots == report.end()) return counts;
    start_counts(*roots, counts);
    files([&](const Json& row) { count_row(row, counts); });
    return counts;
}

std::vector<FolderCounts> count_section(const Json& section) {
    static const Json none;
    std::vector<FolderCounts> counts;
    for (const Json* report : reports_of(section)) {
        const auto files = report->find("files");
        for (auto& folder : count_report(*report, core::rows_in(files != report->end() ? *files : none))) {
            counts.push_back(std::move(folder));
        }
    }
    return counts;
}

using engine::is_row_list;

// A copy of one report with the page of each row list; the rows outside it are never copied.
Json paged_report(const Json& report, const RowPage& page) {
    Json copy = Json::object();
    for (const auto& [key, value] : report.items()) {
        if (!is_row_list(key) || !value.is_array()) {
            copy[key] = value;
            continue;
        }
        Json rows = Json::array();
        const std::size_t end = std::min(value.size(), page.offset + std::min(*page.limit, value.size()));
        for (std::size_t row = page.offset; row < end; ++row) rows.push_back(value[row]);
        copy[key] = std::move(rows);
    }
    return copy;
}

// Sections larger than this wait on disk.
constexpr std::size_t KEPT_IN_MEMORY = 64 * 1024;
// What the spill file is written and read by.
constexpr std::size_t PIECE = 256 * 1024;

// One file without a name for the text of every large section of the process, appended to and
// never rewritten; the disk space of a section is given back once no record holds it.
class SpillFile {
public:
    // Never destroyed: a section let go while the program ends must not reach a closed file.
    static SpillFile& instance() {
        static SpillFile* file = new SpillFile;
        return *file;
    }

    using Place = std::pair<std::uint64_t, std::uint64_t>;  // offset, length

    // A text appended piece by piece as it is made; the file is held for it meanwhile.
    class Append {
    public:
        explicit Append(SpillFile& file) : file_(file), lock_(file.mutex_), start_(file.end_) {}

        void add(std::string_view piece) {
            buffer_.append(piece);
            if (buffer_.size() >= PIECE) flush();
        }

        // Where the text now lies, or nothing when there was no file to hold it all.
        std::optional<Place> finish() {
            flush();
            if (file_.fd_ < 0 || failed_) return std::nullopt;
            file_.end_ = start_ + length_;
            return Place{start_, length_};
        }

    private:
        void flush() {
            for (std::size_t written = 0; !failed_ && file_.fd_ >= 0 && written < buffer_.size();) {
                const ssize_t n = ::pwrite(file_.fd_, buffer_.data() + written, buffer_.size() - written,
                                           static_cast<off_t>(start_ + length_ + written));
                if (n < 0 && errno == EINTR) continue;
                // A full disk keeps the section in memory; the space taken is written over next time.
                failed_ = n <= 0;
                if (n > 0) written += static_cast<std::size_t>(n);
            }
            length_ += buffer_.size();
            buffer_.clear();
        }

        SpillFile& file_;
        std::lock_guard<std::mutex> lock_;
        std::uint64_t start_;
        std::uint64_t length_ = 0;
        bool failed_ = false;
        std::string buffer_;
    };

    // Where `text` now lies, or nothing when there is no file to hold it.
    std::optional<Place> append(std::string_view text) {
        Append append(*this);
        append.add(text);
        return append.finish();
    }

    void release(std::uint64_t offset, std::uint64_t length) {
        // A file system that cannot punch holes keeps the space until the program ends.
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                          static_cast<off_t>(length));
    }

    std::string read(std::uint64_t offset, std::uint64_t length) const {
        std::string text(length, '\0');
        for (std::size_t done = 0; done < length;) {
            const ssize_t n = ::pread(fd_, text.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "relatório guardado");
            done += static_cast<std::size_t>(n);
        }
        return text;
    }

private:
    SpillFile() { fd_ = ::open(core::fs::scratch_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

    std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t end_ = 0;
};

// A section's text as it lies in the spill file, read a piece at a time.
class SpilledText : public std::streambuf {
public:
    SpilledText(std::uint64_t offset, std::uint64_t length) : next_(offset), end_(offset + length) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (next_ == end_) return traits_type::eof();
        const std::uint64_t n = std::min<std::uint64_t>(PIECE, end_ - next_);
        buffer_ = SpillFile::instance().read(next_, n);
        next_ += n;
        setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    std::uint64_t next_;
    std::uint64_t end_;
    std::string buffer_;
};

// Writes the text `pieces` hands over to the spill file as it comes: where it now lies, or
// nothing when the disk refused it.
std::optional<SpillFile::Place> spilled(const StoredReport::TextPieces& pieces) {
    SpillFile::Append append(SpillFile::instance());
    pieces([&](std::string_view piece) { append.add(piece); });
    return append.finish();
}

std::string gathered(const StoredReport::TextPieces& pieces) {
    std::string text;
    pieces([&](std::string_view piece) { text.append(piece); });
    return text;
}

// Where `report`, one of the reports of `section`, sits in it: nothing for the section itself.
std::optional<std::size_t> place_of(const Json& section, const Json* report) {
    if (report == &section) return std::nullopt;
    const Json& reports = section.at("reports");
    for (std::size_t n = 0; n < reports.size(); ++n) {
        if (&reports[n] == report) return n;
    }
    return std::nullopt;
}

Json parse_spilled(const SpillFile::Place& place, const Json::parser_callback_t& callback) {
    SpilledText piece(place.first, place.second);
    std::istream in(&piece);
    return Json::parse(in, callback);
}

// A copy of a section with the page of its rows, for a page with a limit.
Json paged_copy(const Json& section, const RowPage& page) {
    const std::vector<const Json*> reports = reports_of(section);
    if (reports.size() == 1 && reports.front() == &section) return paged_report(section, page);
    Json copy = Json::object();
    for (const auto& [key, value] : section.items()) {
        if (key != "reports" || !value.is_array()) {
            copy[key] = value;
            continue;
        }
        Json list = Json::array();
        for (const auto& report : value) list.push_back(report.is_object() ? paged_report(report, page) : report);
        copy[key] = std::move(list);
    }
    return copy;
}

// Every row of one stored list, read a piece at a time.
core::Rows stored_rows(const SectionPieces& pieces, std::optional<std::size_t> place, std::string list) {
    return [&pieces, report = report_number(place), list = std::move(list)](const core::RowVisitor& visit) {
        pieces.visit(report, list, 0, pieces.rows(report, list), visit);
    };
}

engine::ReportRows stored_report_rows(const SectionPieces& pieces, std::optional<std::size_t> place) {
    return {stored_rows(pieces, place, "files"), stored_rows(pieces, place, "inventory")};
}

// The compact text of a section whose lists wait in the database, written as it is read.
void write_stored_text(const Json& head, const SectionPieces& pieces, const engine::TextSink& sink) {
    const std::vector<const Json*> reports = reports_of(head);
    if (reports.size() == 1 && reports.front() == &head) {
        return engine::write_compact_report(head, stored_report_rows(pieces, std::nullopt), sink);
    }
    if (!head.is_object()) return engine::write_compact(head, sink);
    sink("{");
    bool first = true;
    for (const auto& [key, member] : head.items()) {
        sink(first ? "" : ", ");
        first = false;
        sink(core::json_compact(Json(key)) + ": ");
        if (key != "reports" || !member.is_array()) {
            engine::write_compact(member, sink);
            continue;
        }
        sink("[");
        for (std::size_t n = 0; n < member.size(); ++n) {
            sink(n > 0 ? ", " : "");
            if (member[n].is_object()) {
                engine::write_compact_report(member[n], stored_report_rows(pieces, n), sink);
            } else {
                engine::write_compact(member[n], sink);
            }
        }
        sink("]");
    }
    sink("}");
}

}  // namespace


void to_json(Json& json, const FolderCounts& counts) {
    json = Json{{"root", counts.root},
                {"verified", counts.verified},
                {"failed", counts.failed},
                {"pending", counts.pending},
                {"renamed", counts.renamed}};
    if (counts.first_failure) {
        const CopyFailure& failure = *counts.first_failure;
        json["first_failure"] = Json{{"file", failure.file}, {"error", failure.error}, {"cause", failure.cause}};
    }
}

void from_json(const Json& json, FolderCounts& counts) {
    json.at("root").get_to(counts.root);
    json.at("verified").get_to(counts.verified);
    json.at("failed").get_to(counts.failed);
    json.at("pending").get_to(counts.pending);
    json.at("renamed").get_to(counts.renamed);
    const auto failure = json.find("first_failure");
    if (failure != json.end()) {
        counts.first_failure = CopyFailure{failure->at("file").get<std::string>(), failure->at("error").get<std::string>(),
                                           failure->at("cause").get<std::string>()};
    }
}

const std::shared_ptr<const StoredReport::Held>& StoredReport::empty_held() {
    static const std::shared_ptr<const Held> empty = std::make_shared<const Held>();
    return empty;
}

StoredReport::StoredReport() : held_(empty_held()) {}

StoredReport::StoredReport(const Json& report) {
    if (report.is_null()) {
        held_ = empty_held();
        return;
    }
    Held held;
    held.counts = count_section(report);
    held.head = report.is_object() ? paged_copy(report, RowPage{0, 0}) : report;
    keep(std::move(held), core::json_compact(report));
}

StoredReport::StoredReport(const engine::BackupReport& report) {
    Held held;
    held.head = report.head;
    // The rows are counted as the text is made from them: the run's rows are read once for both.
    const auto roots = report.head.find("prepared_destinations");
    if (roots != report.head.end()) start_counts(*roots, held.counts);
    bool counted = false;
    engine::ReportRows rows = report.rows();
    rows.files = [&counted, &counts = held.counts, files = std::move(rows.files)](const core::RowVisitor& visit) {
        files([&](const Json& row) {
            if (!counted) count_row(row, counts);
            visit(row);
        });
        counted = true;
    };
    // The text is written out as it is made once it is too large to keep: never held whole.
    std::string text;
    std::optional<SpillFile::Append> spill;
    engine::write_compact_report(report.head, rows, [&](std::string_view piece) {
        if (spill) return spill->add(piece);
        text.append(piece);
        if (text.size() <= KEPT_IN_MEMORY) return;
        spill.emplace(SpillFile::instance());
        spill->add(text);
        std::string().swap(text);
    });
    if (spill) held.on_disk = spill->finish();
    spill.reset();
    if (!held.on_disk && text.empty()) {
        engine::write_compact_report(report.head, rows, [&](std::string_view piece) { text.append(piece); });
    }
    // A head without a list of files leaves its rows out of the text; they still count.
    if (!counted) held.counts = count_report(report.head, report.files->rows());
    keep(std::move(held), std::move(text));
}

StoredReport StoredReport::set(engine::ReportState set_state, const std::vector<StoredReport>& reports) {
    const std::string state(engine::report_state_text(set_state));
    Held held;
    held.head = Json{{"state", state}, {"reports", Json::array()}};
    std::string opening = core::json_compact(Json{{"state", state}});
    opening.pop_back();
    opening += ", \"reports\": [";
    std::uint64_t length = opening.size() + 2;
    for (std::size_t n = 0; n < reports.size(); ++n) {
        length += reports[n].text_size() + (n > 0 ? 2 : 0);
        held.head["reports"].push_back(*reports[n]);
        held.counts.insert(held.counts.end(), reports[n].counts().begin(), reports[n].counts().end());
    }
    // The reports' texts go from where they wait to where the set's waits, a piece at a time.
    const TextPieces pieces = [&](const std::function<void(std::string_view)>& sink) {
        sink(opening);
        for (std::size_t n = 0; n < reports.size(); ++n) {
            if (n > 0) sink(", ");
            reports[n].text_pieces(sink);
        }
        sink("]}");
    };
    if (length > KEPT_IN_MEMORY) held.on_disk = spilled(pieces);
    std::string text = held.on_disk ? std::string() : gathered(pieces);
    StoredReport out;
    out.keep(std::move(held), std::move(text));
    return out;
}

StoredReport StoredReport::in_database(Json head, std::vector<FolderCounts> counts,
                                       std::shared_ptr<const SectionPieces> pieces) {
    Held held;
    held.head = std::move(head);
    held.counts = std::move(counts);
    held.text.clear();
    held.pieces = std::move(pieces);
    StoredReport out;
    out.held_ = std::make_shared<const Held>(std::move(held));
    return out;
}

std::vector<StoredReport::ListPlace> StoredReport::lists() const {
    std::vector<ListPlace> out;
    const Json& head = held_->head;
    for (const Json* report : reports_of(head)) {
        const std::optional<std::size_t> place = place_of(head, report);
        for (const auto& [key, value] : report->items()) {
            if (is_row_list(key) && value.is_array()) out.emplace_back(place, key);
        }
    }
    return out;
}

Json StoredReport::filled(const RowPage& page) const {
    Json section = held_->head;
    const std::vector<const Json*> reports = reports_of(section);
    const bool one_report = reports.size() == 1 && reports.front() == &section;
    for (const auto& [place, list] : lists()) {
        Json& member = (one_report ? section : section["reports"][*place])[list];
        const std::int64_t report = report_number(place);
        const std::uint64_t count = page.limit ? *page.limit : held_->pieces->rows(report, list);
        held_->pieces->visit(report, list, page.offset, count, [&](const Json& row) { member.push_back(row); });
    }
    return section;
}

StoredReport::Held StoredReport::read_head(const ParseWith& parse_with) {
    // The outcomes of the rows, per report and folder, are added up as the rows go by; the
    // folders each report prepared are known once its head is read.
    std::map<std::optional<std::size_t>, std::map<std::string, FolderCounts>> seen;
    Held held;
    held.head = walk_text(parse_with, [&](std::optional<std::size_t> place, const std::string& list, const Json& row) {
        const auto outcomes = row.find("destinations");
        if (list != "files" || outcomes == row.end() || !outcomes->is_object()) return;
        for (const auto& [root, outcome] : outcomes->items()) {
            FolderCounts& counts = seen[place][root];
            counts.root = root;
            count_outcome(row, outcome, counts);
        }
    });
    if (held.head.is_null()) held.head = Json::object();
    for (const Json* report : reports_of(held.head)) {
        const auto& in_report = seen[place_of(held.head, report)];
        std::vector<FolderCounts> counts;
        start_counts(report->value("prepared_destinations", Json()), counts);
        for (const auto& folder : counts) {
            const auto found = in_report.find(folder.root);
            held.counts.push_back(found != in_report.end() ? found->second : folder);
        }
    }
    return held;
}

StoredReport StoredReport::from_text(std::string_view text) {
    if (text.empty()) return StoredReport();
    Held held = read_head([&](const Json::parser_callback_t& callback) { return Json::parse(text, callback); });
    // A large text goes straight from where it was read to the disk.
    if (text.size() > KEPT_IN_MEMORY) held.on_disk = SpillFile::instance().append(text);
    StoredReport out;
    out.keep(std::move(held), held.on_disk ? std::string() : std::string(text));
    return out;
}

StoredReport StoredReport::from_pieces(std::uint64_t length, const TextPieces& pieces) {
    const std::optional<SpillFile::Place> place = length > KEPT_IN_MEMORY ? spilled(pieces) : std::nullopt;
    // A small text, or one the disk refused, is held in memory.
    if (!place) return from_text(gathered(pieces));
    Held held;
    try {
        held = read_head([&](const Json::parser_callback_t& callback) { return parse_spilled(*place, callback); });
    } catch (...) {
        SpillFile::instance().release(place->first, place->second);
        throw;
    }
    held.on_disk = place;
    StoredReport out;
    out.keep(std::move(held), std::string());
    return out;
}

void StoredReport::keep(Held held, std::string text) {
    held.text = std::move(text);
    if (!held.on_disk && held.text.size() > KEPT_IN_MEMORY) {
        held.on_disk = SpillFile::instance().append(held.text);
        if (held.on_disk) std::string().swap(held.text);
    }
    held_ = std::shared_ptr<const Held>(new Held(std::move(held)), [](const Held* gone) {
        if (gone->on_disk) SpillFile::instance().release(gone->on_disk->first, gone->on_disk->second);
        delete gone;
    });
}

std::string StoredReport::text() const {
    if (held_->pieces) return gathered([this](const auto& sink) { text_pieces(sink); });
    if (!held_->on_disk) return held_->text;
    return SpillFile::instance().read(held_->on_disk->first, held_->on_disk->second);
}

std::uint64_t StoredReport::text_size() const {
    // A section in the database is never small enough to gather in memory.
    if (held_->pieces) return KEPT_IN_MEMORY + 1;
    return held_->on_disk ? held_->on_disk->second : held_->text.size();
}

void StoredReport::text_pieces(const std::function<void(std::string_view)>& sink) const {
    if (held_->pieces) return write_stored_text(held_->head, *held_->pieces, sink);
    if (!held_->on_disk) return sink(held_->text);
    const auto [offset, length] = *held_->on_disk;
    for (std::uint64_t done = 0; done < length; done += PIECE) {
        sink(SpillFile::instance().read(offset + done, std::min<std::uint64_t>(PIECE, length - done)));
    }
}

Json StoredReport::parse(const Json::parser_callback_t& callback) const {
    if (!held_->on_disk) return Json::parse(held_->text, callback);
    return parse_spilled(*held_->on_disk, callback);
}

Json StoredReport::walk_text(const ParseWith& parse_with, const RowWalker& visit) {
    std::string top_key;
    std::string report_key;
    std::size_t place = 0;
    bool in_set = false;
    // Each row is handed on as soon as it is parsed, then dropped: only one is ever held.
    return parse_with([&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (event == Event::key && depth == 1) {
            top_key = parsed.get<std::string>();
            in_set = top_key == "reports";
            place = 0;
        }
        if (event == Event::key && depth == 3) report_key = parsed.get<std::string>();
        if ((event == Event::object_end || event == Event::value) && depth == 2 && in_set) ++place;
        if (event != Event::object_end && event != Event::value) return true;
        // The rows sit two levels down in a section that is one report; in a set, four levels
        // down, in one of its reports.
        const bool one_report_row = depth == 2 && !in_set && is_row_list(top_key);
        const bool set_row = depth == 4 && in_set && is_row_list(report_key);
        if (!one_report_row && !set_row) return true;
        visit(set_row ? std::optional(place) : std::nullopt, set_row ? report_key : top_key, parsed);
        return false;
    });
}

void StoredReport::walk_rows(const RowWalker& visit) const {
    if (held_->pieces) {
        for (const auto& [place, list] : lists()) {
            stored_rows(*held_->pieces, place, list)([&](const Json& row) { visit(place, list, row); });
        }
        return;
    }
    walk_text([this](const Json::parser_callback_t& callback) { return parse(callback); }, visit);
}

core::Rows StoredReport::rows(std::optional<std::size_t> report, std::string list) const {
    if (held_->pieces) {
        return [self = *this, report, list = std::move(list)](const core::RowVisitor& visit) {
            stored_rows(*self.held_->pieces, report, list)(visit);
        };
    }
    return [self = *this, report, list = std::move(list)](const core::RowVisitor& visit) {
        self.walk_rows([&](std::optional<std::size_t> place, const std::string& in, const Json& row) {
            if (place == report && in == list) visit(row);
        });
    };
}

Json StoredReport::whole() const {
    if (held_->pieces) return filled(RowPage{});
    return parse(nullptr);
}

Json StoredReport::page(const RowPage& page) const {
    if (held_->pieces) return filled(page);
    if (!page.limit) return whole();
    Json section = held_->head;
    const std::vector<const Json*> reports = reports_of(section);
    const bool one_report = reports.size() == 1 && reports.front() == &section;
    // One pass over the rows of every report; only those of the page are kept.
    std::map<std::pair<std::optional<std::size_t>, std::string>, std::size_t> seen;
    walk_rows([&](std::optional<std::size_t> place, const std::string& list, const Json& row) {
        std::size_t& n = seen[{place, list}];
        if (n >= page.offset && n - page.offset < *page.limit) {
            Json& report = one_report ? section : section["reports"][*place];
            const auto member = report.find(list);
            if (member != report.end() && member->is_array()) member->push_back(row);
        }
        ++n;
    });
    return section;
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
