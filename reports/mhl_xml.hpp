#pragma once
// The two files of an ASC MHL history as text: a generation (`hashlist`, urn:ASC:MHL:v2.0) and
// the chain (`ascmhldirectory`, urn:ASC:MHL:DIRECTORY:v2.0). Writing follows the schemas'
// element order; reading takes any tool's file, keeps what a history's reader needs and refuses
// what is not a history with a Portuguese message (std::runtime_error). Reading never loads an
// external entity or document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/mhl_hash.hpp"

namespace veldan::reports {

inline constexpr std::string_view ACTION_ORIGINAL = "original";
inline constexpr std::string_view ACTION_VERIFIED = "verified";
inline constexpr std::string_view ACTION_FAILED = "failed";
inline constexpr std::string_view PROCESS_TRANSFER = "transfer";
inline constexpr std::string_view PROCESS_IN_PLACE = "in-place";

struct HashEntry {
    HashFormat format = HashFormat::xxh128;
    std::string text;
    std::string action;    // empty when the file gives none
    std::string hashdate;  // empty when the file gives none
};

struct FileEntry {
    std::string path;
    std::optional<std::uint64_t> size;
    std::string modified;  // xs:dateTime, empty when unknown
    std::vector<HashEntry> hashes;
};

struct DirectoryEntry {
    std::string path;  // empty for the root hash
    HashFormat format = HashFormat::xxh128;
    std::string content;    // text form
    std::string structure;  // text form
};

struct Generation {
    std::string created;
    std::string hostname;
    std::string tool;
    std::string tool_version;
    std::string author;
    std::string location;
    std::string comment;
    std::string process;
    std::optional<DirectoryEntry> root;
    std::vector<std::string> ignore;
    std::vector<FileEntry> files;
    std::vector<DirectoryEntry> folders;
};

struct ChainEntry {
    int sequence = 0;
    std::string path;  // the generation's file name
    std::string c4;
};

std::string generation_xml(const Generation& generation);
Generation parse_generation(std::string_view xml);

std::string chain_xml(const std::vector<ChainEntry>& chain);
std::vector<ChainEntry> parse_chain(std::string_view xml);

}  // namespace veldan::reports
