#pragma once
// Where the long lists of one stored section of a job wait: the request's files, directories
// and snapshot, or the files and inventory of every report in a section, kept in the workflow
// database in pieces of PIECE_ROWS rows. A section read back from the database holds only this
// and its small members; each read takes the pieces it needs, so a page of a card of a million
// files costs what a page of ten costs.
//
// The pieces of a section belong to one generation: a section saved again gets a new one, and
// the old pieces go once nothing in this process reads them any more. A list the new one did not
// change stays in the generation that holds it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::workflow {

inline constexpr std::uint64_t PIECE_ROWS = 1000;
// The place of a list that belongs to the section itself rather than to one report of a set.
inline constexpr std::int64_t SECTION_ITSELF = -1;

// The stored number of a report's place in a set: SECTION_ITSELF for nothing.
inline std::int64_t report_number(std::optional<std::size_t> place) {
    return place ? static_cast<std::int64_t>(*place) : SECTION_ITSELF;
}

// One list of a section: the report it belongs to (its place in a set, or SECTION_ITSELF),
// its name and how many rows it has.
struct ListSize {
    std::int64_t report = SECTION_ITSELF;
    std::string list;
    std::uint64_t rows = 0;
    // A list stored as the `relative` members of the rows of another list of its report, row for
    // row, rather than a second time: a request's files are its snapshot's names.
    std::string names_of;
    // The generation whose pieces hold the list, when an earlier one: a list that a section saved
    // again did not change is not written again (0 for the section's own generation).
    std::int64_t generation = 0;
};

// The stored generation of one section of one job.
struct SectionPlace {
    std::filesystem::path database;
    std::string job_id;
    std::string section;
    std::int64_t generation = 0;

    bool operator==(const SectionPlace&) const = default;
};

class SectionPieces {
public:
    SectionPieces(SectionPlace place, std::vector<ListSize> lists);
    ~SectionPieces();
    SectionPieces(const SectionPieces&) = delete;
    SectionPieces& operator=(const SectionPieces&) = delete;

    const SectionPlace& place() const { return place_; }
    const std::vector<ListSize>& lists() const { return lists_; }
    // The rows of one list; 0 for a list the section does not have.
    std::uint64_t rows(std::int64_t report, const std::string& list) const;
    const ListSize* size_of(std::int64_t report, const std::string& list) const;
    // Rows `from` to `from + count` of one list (fewer at its end), handed to `visit` in order.
    // Throws DatabaseError when a piece is missing: the section was stored again and let go.
    void visit(std::int64_t report, const std::string& list, std::uint64_t from, std::uint64_t count,
               const core::RowVisitor& visit) const;
    // The rows of the piece that holds row `row`, as an array, and the row that piece starts at.
    std::pair<core::Json, std::uint64_t> piece_of(std::int64_t report, const std::string& list,
                                                  std::uint64_t row) const;
    // Piece `n` of a list as it is stored, its compact JSON text; a list of names of another
    // list has no text of its own.
    std::string piece_text(const ListSize& size, std::uint64_t n) const;
    // Where the pieces of a list of this section lie.
    std::int64_t generation_of(const ListSize& size) const { return size.generation ? size.generation : place_.generation; }

    // Whether anything in this process still reads a list of that generation, other than those
    // in `keep`.
    static bool in_use(const SectionPlace& place, const std::vector<ListSize>& keep = {});

private:
    SectionPlace place_;
    std::vector<ListSize> lists_;
};

}  // namespace veldan::workflow
