#pragma once
// The ASC MHL history of one folder (its `ascmhl/` subfolder): reading the chain and every
// generation it lists, each checked against the chain's C4 before it is trusted, and adding a
// generation. A generation is published whole or not at all (written aside, synced, linked under
// a name never taken before), and the chain is replaced in one step afterwards, so an
// interrupted write leaves the history as it was or with one complete generation more. A
// generation already there is never rewritten.
//
// Generations are read and written as streams: the history of a card of a million files is
// never held in memory, only what each use keeps of it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reports/mhl_recorded.hpp"
#include "reports/mhl_xml.hpp"

namespace veldan::reports {

inline constexpr std::string_view HISTORY_FOLDER = "ascmhl";
inline constexpr std::string_view CHAIN_NAME = "ascmhl_chain.xml";

struct StoredGeneration {
    ChainEntry entry;
    // Set when the file is there, its C4 is the chain's and it reads as a generation.
    std::optional<GenerationHeader> header;
    std::string problem;  // why it is not trusted, in Portuguese
};

struct History {
    std::filesystem::path folder;  // the `ascmhl` folder
    std::vector<StoredGeneration> generations;  // in chain order
};

bool has_history(const std::filesystem::path& root);
// Throws std::runtime_error (Portuguese) when the chain cannot be read; a generation that cannot
// be trusted is kept with its problem.
History read_history(const std::filesystem::path& root);
// Hands the files and folders of every trusted generation to `visit`, generation after
// generation in chain order. Throws when a generation cannot be read again.
void visit_generations(const History& history, const GenerationVisitor& visit);
// Every file the trusted generations list, with its size and a hash of its latest entry: the one
// in `preferred` when the entry has it, else the first; a hash recorded as "failed" is what a
// stop found, not what the file should hold, and is passed over.
RecordedFiles recorded_files(const History& history, std::optional<HashFormat> preferred = std::nullopt);

struct WrittenGeneration {
    int number = 0;
    std::string file_name;
};

// Adds to the history of `root` (made when there is none) the generation made at `created`
// that `document` hands over a piece at a time; `job_id` keeps the temporary names of concurrent
// writers apart. Throws std::system_error or std::runtime_error.
using Document = std::function<void(const TextSink& sink)>;
WrittenGeneration add_generation(const std::filesystem::path& root, const std::string& created,
                                 const Document& document, const std::string& job_id);

// Copies the trusted generations of `source`'s history into `target`, which has none, with a
// chain of its own; the generations keep their names and bytes.
void carry_history(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::string& job_id);

// "NNNN_ROOT_YYYY-MM-DD_HHMMSSZ.mhl" for a generation made at `created` (UTC, as
// 2024-05-01T12:00:00+00:00).
std::string generation_file_name(int number, const std::string& root_name, const std::string& created);

}  // namespace veldan::reports
