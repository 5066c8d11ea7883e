#pragma once
// What an engine report says of the ASC MHL history it sealed in each of its backup folders (its
// `history` member: the format, and by folder the generation written there with its root hash),
// and the line the window and the client PDF show for it. A folder without a generation of the
// run, or a report from before histories, has no seal.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "reports/mhl_hash.hpp"

namespace veldan::reports {

inline constexpr std::string_view HISTORY_MEMBER = "history";

struct Seal {
    int generation = 0;
    HashFormat format = HashFormat::xxh128;
    std::string root_content;    // text form
    std::string root_structure;  // text form
};

// The seal `report` records for the backup folder `root` (a key of its prepared destinations).
std::optional<Seal> seal_of(const core::Json& report, const std::string& root);

// "Histórico ASC MHL selado: geração 1, XXH128".
std::string seal_text(const Seal& seal);

}  // namespace veldan::reports
