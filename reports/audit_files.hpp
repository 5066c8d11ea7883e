#pragma once
// What both audits share: the status words of their entries and the report they add up to,
// opening a copy below its backup folder without ever leaving it, reading it through, and the
// two result files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace veldan::reports::audit_files {

inline constexpr const char* AUDIT_OK = "OK";
inline constexpr const char* ERROR = "ERRO";
inline constexpr const char* NO_HASH = "SEM_HASH";
inline constexpr const char* MISSING = "AUSENTE";
inline constexpr const char* SIZE_CHANGED = "TAMANHO_DIVERGENTE";
inline constexpr const char* HASH_CHANGED = "HASH_DIVERGENTE";

inline constexpr const char* SIZE_TEXT = "Tamanho do arquivo foi alterado";

struct Outcome {
    const char* status;
    std::string error;
};

// The entries of one audit as they are made, and the report they add up to.
class AuditEntries {
public:
    void add(const std::string& file, const std::string& destination, const Outcome& outcome);
    std::size_t size() const { return entries_.size(); }
    // `kind`, `job_id`, `audited_at`, `manifest`, the counts, `entries` and `state`, in that order.
    core::Json report(core::Json job_id, const std::string& audited_at, const std::string& manifest) const;

private:
    core::Json entries_ = core::Json::array();
    std::size_t ok_ = 0;
};

// The relative path of a stored name below `root`; an ERRO outcome for a name that is empty,
// absolute, written with backslashes, holds a NUL or climbs out with "..", or whose resolution
// (links followed) leads outside. Nothing is opened.
std::variant<std::filesystem::path, Outcome> relative_below(const std::string& root, const std::string& name);

// Opens the copy at `relative` below `root` for reading: AUSENTE when it is not there or is not
// a regular file, TAMANHO_DIVERGENTE when its size is not `size`, ERRO when a link on the way
// leads out or the system refuses. An empty `relative` is the folder itself and so AUSENTE.
std::variant<core::fs::File, Outcome> open_copy(const std::string& root, const std::filesystem::path& relative,
                                                std::optional<std::uint64_t> size);

// Feeds every byte of `file` to `consume`; an ERRO outcome when a read fails.
std::optional<Outcome> read_through(core::fs::File& file, const std::function<void(const char*, std::size_t)>& consume);

// Writes the report as "auditoria_ID_….json" and its entries as "….csv" into `output_dir` (made
// when missing) and adds their paths as `output_json` and `output_csv`. `id` is shown in the
// names as far as it is plain ASCII.
void save_results(core::Json& report, const std::filesystem::path& output_dir, const std::string& id);

}  // namespace veldan::reports::audit_files
