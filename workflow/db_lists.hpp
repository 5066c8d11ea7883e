#pragma once
// How the workflow database keeps the lists that grow with a card: the request's `files`,
// `directories` and `source_snapshot`, and every report's `files` and `inventory`. They live in
// the table `operation_lists`, in pieces of PIECE_ROWS rows, each piece a compact JSON array;
// the `operations` row keeps the rest of each JSON object, its lists left empty. The table
// `operation_sections` says, per job and section, which generation of pieces is the section's
// and how long each list is, with the per-folder counts of a report, so that a job is loaded
// without reading its lists.
//
// A section without a row there is one an earlier version stored whole in its column.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workflow/event_writer.hpp"
#include "workflow/section_pieces.hpp"
#include "workflow/sqlite.hpp"

namespace veldan::workflow {

extern const char* const LIST_SCHEMA;

// Hands every row of a section's lists to its sink, each list's rows together and in order.
using ListSink = std::function<void(std::int64_t report, const std::string& list, const core::Json& row)>;
using ListWalk = std::function<void(const ListSink& sink)>;

// A section whose lists are written and not yet the section's.
struct WrittenLists {
    std::int64_t generation = 0;
    std::vector<ListSize> lists;
};

// Writes the lists `declared` (empty ones too) with the rows `walk` hands over as a new
// generation of the job's section, a few pieces per transaction, so that the journal stays
// small whatever the card. A list exactly as `before`, the section as stored now, has it stays
// where it is, unwritten. Nothing reads them until point_section() makes them the section's.
// On a failure, the pieces already written are removed again before it goes on to the caller.
WrittenLists write_lists(EventWriter& writer, const std::string& job_id, const std::string& section,
                         std::vector<ListSize> declared, const ListWalk& walk, const SectionPieces* before = nullptr);

// A generation of a section that its new one left behind, but for the lists in `keep`, which
// the new one still reads from there.
struct Leftover {
    std::int64_t generation = 0;
    std::vector<ListSize> keep;
};

// In the transaction that stores the section's other members: `written` becomes its lists, with
// `counts`, the figures taken from them. Returns every other generation of the section.
std::vector<Leftover> point_section(Session& db, const std::string& job_id, const std::string& section,
                                    const WrittenLists& written, const core::Json& counts);

// Removes the pieces of one generation of a section, but those of the lists in `keep`.
void drop_generation(Session& db, const std::string& job_id, const std::string& section, std::int64_t generation,
                     const std::vector<ListSize>& keep = {});

// One section as the table `operation_sections` describes it.
struct StoredSection {
    std::int64_t generation = 0;
    std::vector<ListSize> lists;
    core::Json counts;
};

// The sections of a job whose lists are stored in pieces, by section name.
std::map<std::string, StoredSection> stored_sections(Session& db, const std::string& job_id);

}  // namespace veldan::workflow
