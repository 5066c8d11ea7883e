#pragma once
// The two files of an ASC MHL history as text: a generation (`hashlist`, urn:ASC:MHL:v2.0) and
// the chain (`ascmhldirectory`, urn:ASC:MHL:DIRECTORY:v2.0). Writing follows the schemas'
// element order; reading takes any tool's file, keeps what a history's reader needs and refuses
// what is not a history with a Portuguese message (std::runtime_error). Reading never loads an
// external entity or document.
//
// A generation lists every file of its folder, a million for a large card: it is written and
// read a file at a time, never held whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// A file a generation lists (its `hash` element), with its hashes in the order the format gives.
struct HashedFile {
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

// Everything of a generation but its listed files and folders.
struct GenerationHeader {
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
};

struct ChainEntry {
    int sequence = 0;
    std::string path;  // the generation's file name
    std::string c4;
};

// Whether `text` can stand in a history exactly as it is: well-formed UTF-8 of characters that
// XML 1.0 carries. A file whose path cannot is left out of a generation, since no reader could
// find it by any other spelling; free texts (author, location, ...) lose what XML cannot carry.
bool xml_representable(std::string_view text);

// Where text goes or comes from a piece at a time.
using TextSink = std::function<void(std::string_view)>;
// Fills `buffer` with up to `length` bytes; 0 at the end. Throws on a failed read.
using TextSource = std::function<std::size_t(char* buffer, std::size_t length)>;

// A generation written as its files come: their elements wait in a scratch file until the
// document, which names the root hash before them, can be put together.
class GenerationWriter {
public:
    // Throws std::system_error when there is no room for a scratch file.
    explicit GenerationWriter(GenerationHeader header);
    ~GenerationWriter();
    GenerationWriter(const GenerationWriter&) = delete;
    GenerationWriter& operator=(const GenerationWriter&) = delete;

    void add_file(const HashedFile& file);
    // The whole document with `root` as its root hash and `folders` after the files, handed to
    // `sink` in order. Throws std::system_error when the scratch file fails.
    void write(const std::optional<DirectoryEntry>& root, const std::vector<DirectoryEntry>& folders,
               const TextSink& sink);

private:
    void keep(const std::string& text);

    GenerationHeader header_;
    std::FILE* body_ = nullptr;
    bool has_files_ = false;
};

// What reading a generation meets, in document order.
struct GenerationVisitor {
    std::function<void(HashedFile&&)> file;
    std::function<void(DirectoryEntry&&)> folder;
};

// Reads a generation from `source`, handing its files and folders to `visit` as they are read,
// and returns its header.
GenerationHeader read_generation(const TextSource& source, const GenerationVisitor& visit = {});
GenerationHeader read_generation(std::string_view xml, const GenerationVisitor& visit = {});

std::string chain_xml(const std::vector<ChainEntry>& chain);
std::vector<ChainEntry> parse_chain(std::string_view xml);

}  // namespace veldan::reports
