/*
 * Serves the rows of a section's long lists from the database in fixed-size pieces, and tracks
 * which stored lists this process still reads. A read starts at visit or piece_of, which turns a
 * row number into a piece number, and ends in one shared reader that runs a single prepared query;
 * JSON parsing happens after that reader's lock is released. Separately, constructing a
 * SectionPieces counts every stored list it refers to and destroying it takes the counts back.
 * in_use consults those counts, so a generation's pieces count as read for as long as such an
 * object lives.
 */
#include "workflow/section_pieces.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "workflow/sqlite.hpp"

namespace veldan::workflow {

namespace {

constexpr std::string_view SELECT_PIECE =
    "SELECT rows_json FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation = ?3 "
    "AND report = ?4 AND list = ?5 AND piece = ?6";

// Pieces are read on a connection of their own, so that a long read (a final check going
// through a card's rows) never holds up the writer. One is kept open for the database last
// read: a process works with one data directory.
class PieceReader {
public:
    static PieceReader& instance() {
        // Never destroyed, so a read made while static objects are being torn down at exit still
        // finds it.
        static auto* reader = new PieceReader;
        return *reader;
    }

    std::string piece(const SectionPlace& place, std::int64_t generation, std::int64_t report, const std::string& list,
                      std::uint64_t n) {
        // Held for the whole query, since the session and its prepared statement are shared:
        // concurrent reads take turns.
        std::lock_guard guard(mutex_);
        // A database made again under the same name is another file: the session follows it.
        const auto file = identity(place.database);
        if (!session_ || database_ != place.database || file_ != file) {
            // Dropped before the new one is opened: if opening throws, session_ stays empty and
            // the next read tries again, whatever database_ and file_ still say.
            session_.reset();
            session_ = std::make_unique<Session>(place.database);
            database_ = place.database;
            file_ = file;
        }
        auto& select = session_->statement(SELECT_PIECE);
        select.bind(1, place.job_id)
            .bind(2, place.section)
            .bind(3, generation)
            .bind(4, report)
            .bind(5, list)
            .bind(6, static_cast<std::int64_t>(n));
        if (!select.step()) {
            select.reset();
            throw DatabaseError(0, "Parte " + std::to_string(n) + " da lista " + list + " do trabalho " +
                                       place.job_id + " ausente no banco de dados.");
        }
        // Copied out before the reset, which ends SQLite's hold on the column's bytes and also
        // closes the read, so an idle reader pins no old snapshot of the log.
        std::string rows = select.text(0);
        select.reset();
        return rows;
    }

private:
    static std::pair<dev_t, ino_t> identity(const std::filesystem::path& path) {
        struct stat status {};
        // A path that cannot be examined gives {0, 0}, which differs from the open file's identity
        // and forces a reopen; Session does not create files, so a missing database fails there.
        if (::stat(path.c_str(), &status) != 0) return {0, 0};
        return {status.st_dev, status.st_ino};
    }

    std::mutex mutex_;
    std::filesystem::path database_;
    std::pair<dev_t, ino_t> file_{0, 0};
    std::unique_ptr<Session> session_;
};

// One stored list of one generation of a section: database, job, section, generation, report, list.
using Key = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, std::string>;

Key key_of(const SectionPlace& place, std::int64_t generation, std::int64_t report, const std::string& list) {
    return {place.database.string(), place.job_id, place.section, generation, report, list};
}

// Every stored list a section reads, in whichever generation holds it.
std::vector<Key> keys_of(const SectionPlace& place, const std::vector<ListSize>& lists) {
    std::vector<Key> keys;
    for (const auto& size : lists) {
        // A list of names has no pieces of its own to keep.
        if (!size.names_of.empty()) continue;
        // In a section at generation 7, a list with generation 0 is keyed under 7, and one left
        // unchanged since 5 under 5, which keeps generation 5 in use.
        keys.push_back(key_of(place, size.generation ? size.generation : place.generation, size.report, size.list));
    }
    return keys;
}

// How many sections in memory read each stored list.
std::mutex live_mutex;
// Callers hold live_mutex. An entry is erased when its count reaches 0, so in_use can take mere
// presence as use.
std::map<Key, int>& live() {
    static auto* held = new std::map<Key, int>;
    return *held;
}

}  // namespace

SectionPieces::SectionPieces(SectionPlace place, std::vector<ListSize> lists)
    : place_(std::move(place)), lists_(std::move(lists)) {
    std::lock_guard guard(live_mutex);
    for (const Key& key : keys_of(place_, lists_)) ++live()[key];
}

SectionPieces::~SectionPieces() {
    std::lock_guard guard(live_mutex);
    // The keys are worked out again rather than stored; they match those counted by the
    // constructor because place_ and lists_ do not change in between.
    for (const Key& key : keys_of(place_, lists_)) {
        const auto found = live().find(key);
        if (found != live().end() && --found->second == 0) live().erase(found);
    }
}

bool SectionPieces::in_use(const SectionPlace& place, const std::vector<ListSize>& keep) {
    std::lock_guard guard(live_mutex);
    // Tuples sort member by member, so the lowest report number and an empty list name give the
    // smallest key this generation can have; its keys follow in one run, and the first one outside
    // it ends the search.
    const Key first = key_of(place, place.generation, std::numeric_limits<std::int64_t>::min(), "");
    for (auto it = live().lower_bound(first); it != live().end(); ++it) {
        const auto& [database, job, section, generation, report, list] = it->first;
        if (database != place.database.string() || job != place.job_id || section != place.section ||
            generation != place.generation) {
            break;
        }
        const auto same = [&report = report, &list = list](const ListSize& size) {
            return size.report == report && size.list == list;
        };
        if (std::none_of(keep.begin(), keep.end(), same)) return true;
    }
    return false;
}

const ListSize* SectionPieces::size_of(std::int64_t report, const std::string& list) const {
    for (const auto& size : lists_) {
        if (size.report == report && size.list == list) return &size;
    }
    return nullptr;
}

std::uint64_t SectionPieces::rows(std::int64_t report, const std::string& list) const {
    const ListSize* size = size_of(report, list);
    return size ? size->rows : 0;
}

std::pair<core::Json, std::uint64_t> SectionPieces::piece_of(std::int64_t report, const std::string& list,
                                                             std::uint64_t row) const {
    const std::uint64_t n = row / PIECE_ROWS;
    const ListSize* size = size_of(report, list);
    if (size == nullptr) {
        // A list without an entry is looked for in the section's own generation, and the reader
        // throws if it is not there.
        return {core::json_parse(PieceReader::instance().piece(place_, place_.generation, report, list, n)),
                n * PIECE_ROWS};
    }
    if (size->names_of.empty()) return {core::json_parse(piece_text(*size, n)), n * PIECE_ROWS};
    const ListSize* named = size_of(report, size->names_of);
    // Names match their source list row for row, so piece n of one comes from piece n of the
    // other. Without an entry for the source, generation 0 makes piece_text fall back to the
    // section's own.
    const ListSize whole = named ? *named : ListSize{report, size->names_of, 0};
    core::Json names = core::Json::array();
    for (const auto& entry : core::json_parse(piece_text(whole, n))) names.push_back(entry.at("relative"));
    return {std::move(names), n * PIECE_ROWS};
}

std::string SectionPieces::piece_text(const ListSize& size, std::uint64_t n) const {
    return PieceReader::instance().piece(place_, generation_of(size), size.report, size.list, n);
}

void SectionPieces::visit(std::int64_t report, const std::string& list, std::uint64_t from, std::uint64_t count,
                          const core::RowVisitor& visit) const {
    // With 3200 rows, from 2500 and count 1000, end is 3200: piece 2 gives rows 2500 to 2999, then
    // piece 3 gives 3000 to 3199.
    const std::uint64_t end = std::min(rows(report, list), from + count);
    for (std::uint64_t row = from; row < end;) {
        const auto [piece, start] = piece_of(report, list, row);
        const std::uint64_t before = row;
        for (; row < end && row - start < piece.size(); ++row) visit(piece[row - start]);
        // A piece shorter than its rows should be would otherwise be fetched forever. If piece 2
        // held 400 rows, 2000 to 2399 are visited, row 2400 fetches piece 2 again without
        // advancing, and this throws, after the visitor has already seen the earlier rows.
        if (row == before) {
            throw DatabaseError(0, "Parte incompleta da lista " + list + " do trabalho " + place_.job_id +
                                       " no banco de dados.");
        }
    }
}

}  // namespace veldan::workflow
