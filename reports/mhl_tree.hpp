#pragma once
// The directory hashes of an ASC MHL generation: for every folder under a history root, and for
// the root itself, a content hash (of the children's content digests) and a structure hash (of
// the children's names with their digests), each child list sorted by the digests' text form.
#include <map>
#include <string>
#include <vector>

#include "reports/mhl_hash.hpp"

namespace veldan::reports {

struct TreeFile {
    std::string path;    // relative to the history root, "/"-separated
    std::string digest;  // the file's digest bytes
};

struct DirectoryHash {
    std::string content;    // digest bytes
    std::string structure;  // digest bytes
};

struct TreeHashes {
    // Every folder below the root, keyed by its relative path.
    std::map<std::string, DirectoryHash> folders;
    DirectoryHash root;
};

// `folders` adds folders that hold no file (their hashes are those of an empty list).
TreeHashes tree_hashes(HashFormat format, const std::vector<TreeFile>& files,
                       const std::vector<std::string>& folders = {});

}  // namespace veldan::reports
