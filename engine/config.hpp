#pragma once
// What every piece of the copy engine speaks in: constants, texts and the request records.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "engine/expected_hashes.hpp"
#include "engine/source_files.hpp"
#include "core/text_list.hpp"
#include "reports/copy_outcome.hpp"
#include "reports/manifest_folder.hpp"
#include "reports/mhl_hash.hpp"

namespace veldan::engine {

inline constexpr std::string_view APP_NAME = "VELDAN Zud Iriza";
inline constexpr std::size_t BLOCK_SIZE = core::fs::BLOCK_SIZE;
// How far past the block in hand the system is asked to read a source: a few blocks, so the
// device streams while a block is hashed and written instead of waiting for each request.
inline constexpr std::size_t READ_AHEAD = 8 * BLOCK_SIZE;
inline constexpr std::string_view REPORT_NAME = reports::MANIFEST_NAME;
// The report member naming the backup folders left without their manifest, present only then.
inline constexpr std::string_view UNSAVED_MANIFESTS = "unsaved_manifests";
inline constexpr int FORMAT_VERSION = 1;
// What a partial file's name carries after the target's name: then the run's id, a dash and the
// copy's number ("IMG_0001.JPG.veldan-partial-0123456789ab-1").
inline constexpr std::string_view PARTIAL_MARK = ".veldan-partial-";

inline constexpr std::string_view STATE_RUNNING = "em andamento";
inline constexpr std::string_view STATE_VERIFIED = "CONCLUÍDO E VERIFICADO";
inline constexpr std::string_view STATE_PENDING_CHECK = "CONCLUÍDO · CHECAGEM PENDENTE";
inline constexpr std::string_view STATE_FAILED = "CONCLUÍDO COM FALHAS";
inline constexpr std::string_view STATE_CANCELLED = "CANCELADO / INCOMPLETO";
inline constexpr std::string_view STATE_INPUT_FAILURE = "FALHA / INCOMPLETO";
inline constexpr std::string_view STATE_INTERNAL_ERROR = "ERRO INTERNO / INCOMPLETO";

inline constexpr std::array<std::string_view, 2> SYSTEM_DIRS = {"system volume information", "$recycle.bin"};

using reports::STATUS_ALREADY_THERE;
using reports::STATUS_ALREADY_THERE_ALTERNATIVE;
using reports::STATUS_COPIED_PENDING;
using reports::STATUS_COPIED_VERIFIED;
using reports::STATUS_ERROR;
using reports::STATUS_FINAL_CHECKED;
using reports::STATUS_NOT_PROCESSED;

// The words a file's error begins with, followed by the source file's path or the reason: the
// workflow reads them back from a distribution's report to tell a changed primary copy.
inline constexpr std::string_view SOURCE_MISMATCH = "A origem mudou ou houve erro na leitura: ";
inline constexpr std::string_view SOURCE_CHANGED = "A origem foi alterada durante a cópia: ";
inline constexpr std::string_view SOURCE_FAILURE = "Erro na origem: ";


// The ASC MHL history every completed backup folder receives.
struct HistoryOptions {
    // Its hash format; none writes no history, and a source's history is then copied as files.
    std::optional<reports::HashFormat> format = reports::HashFormat::xxh128;
    std::string author;    // the operator
    std::string location;  // the client and the event
};

inline constexpr std::string_view HISTORY_OFF = "off";

// The history format an operator chose, in any case: "xxh128" (the default), "xxh64", "md5",
// "sha1", or "off" for none. Throws BackupInputError for anything else.
std::optional<reports::HashFormat> history_format_choice(std::string_view text);

struct BackupConfig {
    std::string source;
    std::vector<std::string> destinations;
    std::string folder_name;
    int retries = 2;
    core::TextList selected;
    std::optional<ExpectedHashes> expected_hashes;
    std::vector<std::string> deferred_check;
    bool rename_conflicts = false;
    bool allow_root = false;
    std::vector<std::string> create_directories;
    bool fanout = false;
    // Earlier runs of the same job (their run ids), which this run takes over in its backup
    // folders: their partial and temporary files are removed, and once this run has been
    // through every file, its manifest replaces theirs. Another run's files are never touched.
    std::vector<std::string> supersedes;
    HistoryOptions history;
};

struct ScanResult {
    SourceFiles files;
    std::vector<std::string> directories;
    std::uint64_t total_bytes = 0;
};

// A backup folder: the destination joined with the event folder, or the destination itself
// when the job has none.
std::filesystem::path backup_folder(const std::filesystem::path& destination, const std::string& folder);

// Validates the name of the folder created in every destination; throws BackupInputError.
std::string validate_folder_name(const std::optional<std::string>& value, bool allow_empty = false);

// "/"-separated relative path split into segments, empty and "." segments dropped.
std::vector<std::string> split_relative(std::string_view path);
// A selected item with every "\" taken as "/": both separate names in a selection.
std::string forward_slashes(std::string_view item);

}  // namespace veldan::engine
