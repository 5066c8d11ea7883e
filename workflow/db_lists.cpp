#include "workflow/db_lists.hpp"

#include <algorithm>
#include <utility>

namespace veldan::workflow {

using core::Json;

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
constexpr std::string_view OTHER_GENERATIONS =
    "SELECT DISTINCT generation FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation <> ?3";
constexpr std::string_view DROP_GENERATION =
    "DELETE FROM operation_lists WHERE operation_id = ?1 AND section = ?2 AND generation = ?3";
constexpr std::string_view SELECT_SECTIONS =
    "SELECT section, generation, lists_json, counts_json FROM operation_sections WHERE operation_id = ?1";

// Pieces written per transaction: a few megabytes of journal at a time.
constexpr std::size_t PIECES_PER_TRANSACTION = 16;

struct Piece {
    std::int64_t report;
    std::string list;
    std::int64_t number;
    std::string rows;
};

Json lists_json(const std::vector<ListSize>& lists) {
    Json out = Json::array();
    for (const auto& size : lists) {
        Json entry{{"report", size.report}, {"list", size.list}, {"rows", size.rows}};
        if (!size.names_of.empty()) entry["names_of"] = size.names_of;
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ListSize> read_lists(const Json& json) {
    std::vector<ListSize> lists;
    for (const auto& size : json) {
        lists.push_back(ListSize{size.at("report").get<std::int64_t>(), size.at("list").get<std::string>(),
                                 size.at("rows").get<std::uint64_t>(), size.value("names_of", std::string())});
    }
    return lists;
}

// Gathers rows into pieces and hands full batches of pieces to the database.
class PieceWriter {
public:
    PieceWriter(EventWriter& writer, const std::string& job_id, const std::string& section, std::int64_t generation)
        : writer_(writer), job_id_(job_id), section_(section), generation_(generation) {}

    void add(std::int64_t report, const std::string& list, const Json& row, std::uint64_t index) {
        if (report != report_ || list != list_ || index % PIECE_ROWS == 0) end_piece();
        report_ = report;
        list_ = list;
        number_ = static_cast<std::int64_t>(index / PIECE_ROWS);
        rows_ += rows_.empty() ? "[" : ", ";
        rows_ += core::json_compact(row);
    }

    void finish() {
        end_piece();
        store();
    }

private:
    void end_piece() {
        if (rows_.empty()) return;
        rows_ += "]";
        batch_.push_back(Piece{report_, list_, number_, std::move(rows_)});
        rows_.clear();
        if (batch_.size() >= PIECES_PER_TRANSACTION) store();
    }

    void store() {
        if (batch_.empty()) return;
        writer_.run(Sync::normal, [&](Session& db) {
            for (const auto& piece : batch_) {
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
    std::int64_t report_ = SECTION_ITSELF;
    std::string list_;
    std::int64_t number_ = 0;
    std::string rows_;
    std::vector<Piece> batch_;
};

}  // namespace

WrittenLists write_lists(EventWriter& writer, const std::string& job_id, const std::string& section,
                         std::vector<ListSize> declared, const ListWalk& walk) {
    WrittenLists written;
    writer.run(Sync::normal, [&](Session& db) {
        auto& next = db.statement(NEXT_GENERATION);
        next.bind(1, job_id).bind(2, section);
        next.step();
        written.generation = next.integer(0);
    });
    try {
        PieceWriter pieces(writer, job_id, section, written.generation);
        walk([&](std::int64_t report, const std::string& list, const Json& row) {
            auto size = std::find_if(declared.begin(), declared.end(),
                                     [&](const ListSize& d) { return d.report == report && d.list == list; });
            if (size == declared.end()) size = declared.insert(declared.end(), ListSize{report, list, 0});
            pieces.add(report, list, row, size->rows++);
        });
        pieces.finish();
    } catch (...) {
        // What went in before the failure is nobody's.
        try {
            writer.run(Sync::normal, [&](Session& db) { drop_generation(db, job_id, section, written.generation); });
        } catch (const std::exception&) {
            // The next save of the section removes it with every generation it does not use.
        }
        throw;
    }
    written.lists = std::move(declared);
    return written;
}

std::vector<std::int64_t> point_section(Session& db, const std::string& job_id, const std::string& section,
                                        const WrittenLists& written, const Json& counts) {
    db.statement(POINT_SECTION)
        .bind(1, job_id)
        .bind(2, section)
        .bind(3, written.generation)
        .bind(4, core::json_compact(lists_json(written.lists)))
        .bind(5, core::json_compact(counts))
        .step();
    std::vector<std::int64_t> others;
    auto& select = db.statement(OTHER_GENERATIONS);
    select.bind(1, job_id).bind(2, section).bind(3, written.generation);
    while (select.step()) others.push_back(select.integer(0));
    return others;
}

void drop_generation(Session& db, const std::string& job_id, const std::string& section, std::int64_t generation) {
    db.statement(DROP_GENERATION).bind(1, job_id).bind(2, section).bind(3, generation).step();
}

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
