/*
 * Stores the long lists of a job's section as numbered pieces of JSON text, under a generation
 * number that no earlier save of that section still uses. A save first calls write_lists(), which
 * streams rows through PieceWriter in several small transactions. Then point_section() switches
 * the section to the new generation inside the caller's transaction, so readers see the old lists
 * or the new ones and no mixture. A list that did not change stays in its older generation and is
 * only referred to by number. For that reason, clearing an old generation with drop_generation()
 * needs the keep list that point_section() returned for it.
 */
#include "workflow/db_lists.hpp"

#include <algorithm>
#include <utility>

namespace veldan::workflow {

using core::Json;

// Two statements in one string, so whatever runs it must execute both. The primary key of
// operation_lists refuses a second piece with the same number in the same list and generation.
const char* const LIST_SCHEMA =
    "CREATE TABLE IF NOT EXISTS operation_lists ("
    "operation_id TEXT NOT NULL, "
    "section TEXT NOT NULL, "
    "generation INTEGER NOT NULL, "
    "report INTEGER NOT NULL, "
    "list TEXT NOT NULL, "
    "piece INTEGER NOT NULL, "
    "rows_json TEXT NOT NULL, "
    "PRIMARY KEY (operation_id, section, generation, report, list, piece));"
    "CREATE TABLE IF NOT EXISTS operation_sections ("
    "operation_id TEXT NOT NULL, "
    "section TEXT NOT NULL, "
    "generation INTEGER NOT NULL, "
    "lists_json TEXT NOT NULL, "
    "counts_json TEXT NOT NULL DEFAULT '[]', "
    "PRIMARY KEY (operation_id, section));";

namespace {

// One more than the highest generation found in either table. Both are asked because a section
// whose lists are all empty or kept elsewhere has a generation but no pieces under it. Each
// COALESCE is needed since SQLite's MAX of several values is NULL when one of them is. With pieces
// up to 3 and the section at 4 the result is 5; with nothing stored it is 1.
constexpr std::string_view NEXT_GENERATION =
    "SELECT MAX(COALESCE((SELECT MAX(generation) FROM operation_lists WHERE operation_id = ?1 AND section = ?2), 0), "
    "COALESCE((SELECT generation FROM operation_sections WHERE operation_id = ?1 AND section = ?2), 0)) + 1";
constexpr std::string_view INSERT_PIECE =
    "INSERT INTO operation_lists (operation_id, section, generation, report, list, piece, rows_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view POINT_SECTION =
    "INSERT INTO operation_sections (operation_id, section, generation, lists_json, counts_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(operation_id, section) DO UPDATE SET "
    "generation = excluded.generation, lists_json = excluded.lists_json, counts_json = excluded.counts_json";
// Copies from generation ?4 to ?3 the pieces numbered below ?7, keeping their numbers, so that
// newly written pieces can follow on.
constexpr std::string_view COPY_PIECES =
    "INSERT INTO operation_lists (operation_id, section, generation, report, list, piece, rows_json) "
    "SELECT operation_id, section, ?3, report, list, piece, rows_json FROM operation_lists "
    "WHERE operation_id = ?1 AND section = ?2 AND generation = ?4 AND report = ?5 AND list = ?6 AND piece < ?7";
constexpr std::string_view OTHER_GENERATIONS =
    "SELECT DISTINCT generation FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation <> ?3";
constexpr std::string_view DROP_GENERATION =
    "DELETE FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation = ?3";
constexpr std::string_view GENERATION_LISTS =
    "SELECT DISTINCT report, list FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation = ?3";
constexpr std::string_view DROP_LIST =
    "DELETE FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation = ?3 AND report = ?4 "
    "AND list = ?5";
constexpr std::string_view SELECT_SECTIONS =
    "SELECT section, generation, lists_json, counts_json FROM operation_sections WHERE operation_id = ?1";

// Pieces written per transaction: a few megabytes of journal at a time.
constexpr std::size_t PIECES_PER_TRANSACTION = 16;

// What a save puts in the database for one list: a piece of its rows, or the first pieces of an
// earlier generation of it, copied as they lie.
struct Piece {
    std::int64_t report;
    std::string list;
    // Position of the piece in its list, counted from 0.
    std::int64_t number;
    std::string rows;
    // For a copy: the generation that holds the pieces, and how many from the first.
    std::int64_t from_generation = 0;
    // Above 0 marks a copy, for which `rows` and `number` are not used.
    std::int64_t count = 0;
};

// A member left out here gets its default back in read_lists(), so the two functions must change
// together. A missing generation is read as 0, meaning that the pieces lie under the section's own
// generation.
Json lists_json(const std::vector<ListSize>& lists) {
    Json out = Json::array();
    for (const auto& size : lists) {
        Json entry{{"report", size.report}, {"list", size.list}, {"rows", size.rows}};
        if (!size.names_of.empty()) entry["names_of"] = size.names_of;
        if (size.generation != 0) entry["generation"] = size.generation;
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ListSize> read_lists(const Json& json) {
    std::vector<ListSize> lists;
    for (const auto& size : json) {
        lists.push_back(ListSize{size.at("report").get<std::int64_t>(), size.at("list").get<std::string>(),
                                 size.at("rows").get<std::uint64_t>(), size.value("names_of", std::string()),
                                 size.value("generation", std::int64_t{0})});
    }
    return lists;
}

// Gathers rows into pieces and hands full batches of pieces to the database. A list that comes
// out as the section's earlier one had it, piece for piece, is not written at all: it stays
// where it is. One that turns out different from some piece on has its first pieces copied
// within the database, never read into memory.
class PieceWriter {
public:
    PieceWriter(EventWriter& writer, const std::string& job_id, const std::string& section, std::int64_t generation,
                const SectionPieces* before)
        : writer_(writer), job_id_(job_id), section_(section), generation_(generation), before_(before) {}

    // `index` is the row's position in its list, from 0. A finished piece is closed before number_
    // moves on, because end_piece() still needs the old number. Rows of one list must come
    // together: a list resumed in the middle of a piece would produce the same piece number twice.
    void add(std::int64_t report, const std::string& list, const Json& row, std::uint64_t index) {
        if (report != report_ || list != list_) {
            end_piece();
            end_list();
            start_list(report, list);
        } else if (index % PIECE_ROWS == 0) {
            end_piece();
        }
        number_ = static_cast<std::int64_t>(index / PIECE_ROWS);
        ++rows_in_list_;
        // Pieces are compared with the stored ones as text, so a change to the separators would
        // make unchanged lists look different.
        rows_ += rows_.empty() ? "[" : ", ";
        rows_ += core::json_compact(row);
    }

    // Returns the lists kept where an earlier generation holds them, with that generation.
    std::vector<ListSize> finish() {
        // The last piece must be judged before the list is, since it can still end the match.
        // store() then writes the batch that never became full.
        end_piece();
        end_list();
        store();
        return kept_;
    }

private:
    void start_list(std::int64_t report, const std::string& list) {
        report_ = report;
        list_ = list;
        rows_in_list_ = 0;
        held_ = 0;
        earlier_ = before_ ? before_->size_of(report, list) : nullptr;
        // An earlier list with names_of set is not compared; the new rows are written in full.
        if (earlier_ && !earlier_->names_of.empty()) earlier_ = nullptr;
        matching_ = earlier_ != nullptr;
    }

    void end_piece() {
        if (rows_.empty()) return;
        rows_ += "]";
        if (matching_) {
            // Asks for the earlier text only if that list reaches as far as this piece.
            const bool in_earlier = static_cast<std::uint64_t>(number_) * PIECE_ROWS < earlier_->rows;
            if (in_earlier && before_->piece_text(*earlier_, static_cast<std::uint64_t>(number_)) == rows_) {
                ++held_;
                rows_.clear();
                return;
            }
            // First difference: with pieces 0 to 2 equal and piece 3 changed, held_ is 3, so one
            // copy of three pieces is queued and then piece 3. Later pieces are written without
            // comparing.
            copy_held();
        }
        push(Piece{report_, list_, number_, std::move(rows_)});
        rows_.clear();
    }

    void end_list() {
        if (!matching_) return;
        // Equal pieces alone do not prove equal lists. If the earlier list had three full pieces
        // and the new one ends after two, both match but the row counts differ, so the two are
        // copied.
        if (rows_in_list_ == earlier_->rows) {
            ListSize kept = *earlier_;
            // Names the generation that really holds the pieces, so a list unchanged over many
            // saves is found in one step.
            kept.generation = before_->generation_of(*earlier_);
            kept_.push_back(kept);
        } else {
            copy_held();
        }
        matching_ = false;
    }

    // The pieces held back turn out to be needed: they are copied as the earlier one has them.
    void copy_held() {
        matching_ = false;
        if (held_ == 0) return;
        push(Piece{report_, list_, 0, {}, before_->generation_of(*earlier_), held_});
        held_ = 0;
    }

    void push(Piece piece) {
        batch_.push_back(std::move(piece));
        if (batch_.size() >= PIECES_PER_TRANSACTION) store();
    }

    void store() {
        if (batch_.empty()) return;
        // One transaction for the whole batch. The batch is cleared only after run() returns, so
        // the texts bound below outlive their statements.
        writer_.run(Sync::normal, [&](Session& db) {
            for (const auto& piece : batch_) {
                if (piece.count > 0) {
                    db.statement(COPY_PIECES)
                        .bind(1, job_id_)
                        .bind(2, section_)
                        .bind(3, generation_)
                        .bind(4, piece.from_generation)
                        .bind(5, piece.report)
                        .bind(6, piece.list)
                        .bind(7, piece.count)
                        .step();
                    continue;
                }
                db.statement(INSERT_PIECE)
                    .bind(1, job_id_)
                    .bind(2, section_)
                    .bind(3, generation_)
                    .bind(4, piece.report)
                    .bind(5, piece.list)
                    .bind(6, piece.number)
                    .bind_in_place(7, piece.rows)
                    .step();
            }
        });
        batch_.clear();
    }

    EventWriter& writer_;
    const std::string& job_id_;
    const std::string& section_;
    std::int64_t generation_;
    const SectionPieces* before_;
    std::int64_t report_ = SECTION_ITSELF;
    std::string list_;
    std::int64_t number_ = 0;
    std::string rows_;
    std::uint64_t rows_in_list_ = 0;
    // The list as the earlier generation has it, while the new one matches it so far.
    const ListSize* earlier_ = nullptr;
    bool matching_ = false;
    std::int64_t held_ = 0;
    std::vector<ListSize> kept_;
    std::vector<Piece> batch_;
};

}  // namespace

WrittenLists write_lists(EventWriter& writer, const std::string& job_id, const std::string& section,
                         std::vector<ListSize> declared, const ListWalk& walk, const SectionPieces* before) {
    WrittenLists written;
    writer.run(Sync::normal, [&](Session& db) {
        auto& next = db.statement(NEXT_GENERATION);
        next.bind(1, job_id).bind(2, section);
        next.step();
        written.generation = next.integer(0);
    });
    try {
        PieceWriter pieces(writer, job_id, section, written.generation, before);
        walk([&](std::int64_t report, const std::string& list, const Json& row) {
            auto size = std::find_if(declared.begin(), declared.end(),
                                     [&](const ListSize& d) { return d.report == report && d.list == list; });
            // A list that was not declared is added at the end with no rows. The count before the
            // increment is the row's index, so declared lists must arrive with `rows` at 0;
            // afterwards it holds the list's length.
            if (size == declared.end()) size = declared.insert(declared.end(), ListSize{report, list, 0});
            pieces.add(report, list, row, size->rows++);
        });
        for (const ListSize& kept : pieces.finish()) {
            for (ListSize& size : declared) {
                // Lists not reported as kept stay at generation 0, their pieces being under the
                // new one.
                if (size.report == kept.report && size.list == kept.list) size.generation = kept.generation;
            }
        }
    } catch (...) {
        // What went in before the failure is nobody's.
        try {
            // Removes only the new generation; lists kept from `before` lie under older numbers
            // and are untouched.
            writer.run(Sync::normal, [&](Session& db) { drop_generation(db, job_id, section, written.generation); });
        } catch (const std::exception&) {
            // The next save of the section removes it with every generation it does not use.
        }
        // The inner handler has ended here, so this passes on the first failure, not one from the
        // removal.
        throw;
    }
    written.lists = std::move(declared);
    return written;
}

std::vector<Leftover> point_section(Session& db, const std::string& job_id, const std::string& section,
                                    const WrittenLists& written, const Json& counts) {
    db.statement(POINT_SECTION)
        .bind(1, job_id)
        .bind(2, section)
        .bind(3, written.generation)
        .bind(4, core::json_compact(lists_json(written.lists)))
        .bind(5, core::json_compact(counts))
        .step();
    std::vector<Leftover> others;
    auto& select = db.statement(OTHER_GENERATIONS);
    select.bind(1, job_id).bind(2, section).bind(3, written.generation);
    while (select.step()) {
        // If the new generation is 5 and still reads `files` from 3, generation 3 is returned with
        // `files` to keep and generation 4 with nothing to keep. Generations start at 1, so a list
        // marked 0 matches none of them. Nothing is deleted here.
        Leftover leftover{select.integer(0), {}};
        for (const auto& size : written.lists) {
            if (size.generation == leftover.generation) leftover.keep.push_back(size);
        }
        others.push_back(std::move(leftover));
    }
    return others;
}

void drop_generation(Session& db, const std::string& job_id, const std::string& section, std::int64_t generation,
                     const std::vector<ListSize>& keep) {
    if (keep.empty()) {
        db.statement(DROP_GENERATION).bind(1, job_id).bind(2, section).bind(3, generation).step();
        return;
    }
    // The names are collected before anything is deleted, because SQLite does not define what a
    // running SELECT returns when its table's rows are deleted meanwhile.
    std::vector<std::pair<std::int64_t, std::string>> lists;
    auto& select = db.statement(GENERATION_LISTS);
    select.bind(1, job_id).bind(2, section).bind(3, generation);
    while (select.step()) lists.emplace_back(select.integer(0), select.text(1));
    for (const auto& [report, list] : lists) {
        // The names are captured with initialisers because C++17 lambdas cannot capture structured
        // bindings directly.
        const auto same = [&report = report, &list = list](const ListSize& size) {
            return size.report == report && size.list == list;
        };
        if (std::any_of(keep.begin(), keep.end(), same)) continue;
        db.statement(DROP_LIST).bind(1, job_id).bind(2, section).bind(3, generation).bind(4, report).bind(5, list).step();
    }
}

// Reads only operation_sections, so the cost does not grow with the number of rows in the lists.
std::map<std::string, StoredSection> stored_sections(Session& db, const std::string& job_id) {
    std::map<std::string, StoredSection> sections;
    auto& select = db.statement(SELECT_SECTIONS);
    select.bind(1, job_id);
    while (select.step()) {
        sections[select.text(0)] = StoredSection{select.integer(1), read_lists(core::json_parse(select.text(2))),
                                                 core::json_parse(select.text(3))};
    }
    return sections;
}

}  // namespace veldan::workflow
