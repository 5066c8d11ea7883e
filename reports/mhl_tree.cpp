/*
 * Computes a content hash and a structure hash for each folder of a tree, from the files up to the
 * root. Files and folders may be added in any order, since each folder only gathers its children's
 * digests, joined end to end in two strings. Finishing sorts and hashes those strings, deepest
 * folders first, and hands each result to the parent as one more child.
 */
#include "reports/mhl_tree.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace veldan::reports {
namespace {

std::string hash_of(HashFormat format, std::string_view data) {
    ContentHash hash(format);
    hash.update(data);
    return hash.digest();
}

// The folder path with empty parts left out, and where its last part begins.
std::string tidy(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Two slashes in a row, or one at either end, give end == start and add nothing: "/a//b/"
        // becomes "a/b".
        if (end > start) {
            if (!out.empty()) out += '/';
            out += path.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

std::pair<std::string, std::string> parent_and_name(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The root is 0, "a" is 1 and "a/b" is 2; this holds only for tidied paths, where each slash
// separates two names.
std::size_t depth_of(const std::string& path) {
    return path.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

TreeHasher::TreeHasher(HashFormat format, const std::vector<std::string>& folders) : format_(format) {
    folder("");
    for (const auto& path : folders) folder(tidy(path));
}

// Makes the missing ancestors along with the folder, because finish() looks up each folder's
// parent with at() and expects it to be there.
TreeHasher::Children& TreeHasher::folder(const std::string& path) {
    const auto found = folders_.find(path);
    if (found != folders_.end()) return found->second;
    // Every folder on the way is one too, also one that holds no file of its own.
    if (!path.empty()) folder(parent_and_name(path).first);
    return folders_[path];
}

void TreeHasher::add_child(Children& parent, std::string_view name, std::string_view content,
                           std::string_view structure) {
    // The content side takes the digest without the name, so a rename within the folder leaves the
    // content hash as it was; the structure side hashes the name together with the digest and does
    // change.
    parent.contents.append(content);
    std::string named(name);
    named.append(structure);
    parent.structures.append(hash_of(format_, named));
}

// `digest` is raw bytes of the format's own length, not text, since hash_sorted() cuts the joined
// digests at that length. A file has no structure hash, so its digest serves both sides.
void TreeHasher::add_file(std::string_view path, std::string_view digest) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string_view::npos ? std::string() : tidy(path.substr(0, slash));
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    add_child(folder(parent), name, digest, digest);
}

std::string TreeHasher::hash_sorted(const std::string& digests) const {
    // Hashing nothing tells the digest length: 8 bytes for XXH64, so 24 joined bytes are 3
    // digests. A folder without children has a count of 0 and gets the hash of empty input.
    const std::size_t size = hash_of(format_, "").size();
    const std::size_t count = digests.size() / size;
    const auto at = [&](std::size_t n) { return std::string_view(digests).substr(n * size, size); };
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Hexadecimal texts sort as their bytes do; C4's base-58 text is compared as such.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (format_ == HashFormat::c4) return digest_text(format_, at(a)) < digest_text(format_, at(b));
        return std::memcmp(at(a).data(), at(b).data(), size) < 0;
    });
    ContentHash hash(format_);
    for (const std::size_t n : order) hash.update(at(n));
    return hash.digest();
}

TreeHashes TreeHasher::finish() {
    std::vector<std::string> deepest_first;
    for (const auto& [path, children] : folders_) {
        if (!path.empty()) deepest_first.push_back(path);
    }
    // A parent can be hashed only once all its subfolders have added their digests, so "a/b" must
    // come before "a"; the root, left out here, is hashed last.
    std::stable_sort(deepest_first.begin(), deepest_first.end(),
                     [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    TreeHashes out;
    for (const auto& path : deepest_first) {
        Children& children = folders_.at(path);
        const DirectoryHash hashes{hash_sorted(children.contents), hash_sorted(children.structures)};
        children = Children();
        const auto [parent, name] = parent_and_name(path);
        add_child(folders_.at(parent), name, hashes.content, hashes.structure);
        out.folders[path] = hashes;
    }
    const Children& root = folders_.at("");
    out.root = {hash_sorted(root.contents), hash_sorted(root.structures)};
    folders_.clear();
    return out;
}

}  // namespace veldan::reports
