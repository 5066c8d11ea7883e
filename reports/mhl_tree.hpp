#pragma once
// The directory hashes of an ASC MHL generation: for every folder under a history root, and for
// the root itself, a content hash (of the children's content digests) and a structure hash (of
// the children's names with their digests), each child list sorted by the digests' text form.
//
// The files come one at a time; each leaves only its two digests in its folder, so a folder of a
// million files costs a few tens of megabytes, never its names.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "reports/mhl_hash.hpp"

namespace veldan::reports {

struct DirectoryHash {
    std::string content;    // digest bytes
    std::string structure;  // digest bytes
};

struct TreeHashes {
    // Every folder below the root, keyed by its relative path.
    std::map<std::string, DirectoryHash> folders;
    DirectoryHash root;
};

class TreeHasher {
public:
    // `folders` adds folders that hold no file (their hashes are those of an empty list).
    explicit TreeHasher(HashFormat format, const std::vector<std::string>& folders = {});

    // One file, its path relative to the history root ("/"-separated), each path once, with its
    // digest bytes.
    void add_file(std::string_view path, std::string_view digest);
    TreeHashes finish();

private:
    // What one folder's children leave: their content digests and their structure digests, one
    // after the other in two blocks of equal-sized records.
    struct Children {
        std::string contents;
        std::string structures;
    };
    Children& folder(const std::string& path);
    void add_child(Children& parent, std::string_view name, std::string_view content, std::string_view structure);
    std::string hash_sorted(const std::string& digests) const;

    HashFormat format_;
    std::map<std::string, Children> folders_;  // "" for the root
};

}  // namespace veldan::reports
