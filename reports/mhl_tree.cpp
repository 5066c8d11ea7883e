#include "reports/mhl_tree.hpp"

#include <algorithm>
#include <memory>

namespace veldan::reports {
namespace {

struct Node {
    std::map<std::string, std::string> files;  // name to digest
    std::map<std::string, std::unique_ptr<Node>> folders;
};

Node& folder_at(Node& root, const std::string& path) {
    Node* node = &root;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        if (!name.empty()) {
            auto& child = node->folders[name];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
        start = end + 1;
    }
    return *node;
}

std::string hash_sorted(HashFormat format, std::vector<std::string> digests) {
    std::sort(digests.begin(), digests.end(), [format](const std::string& a, const std::string& b) {
        return digest_text(format, a) < digest_text(format, b);
    });
    ContentHash hash(format);
    for (const auto& digest : digests) hash.update(digest);
    return hash.digest();
}

std::string hash_of(HashFormat format, const std::string& data) {
    ContentHash hash(format);
    hash.update(data);
    return hash.digest();
}

DirectoryHash hash_node(HashFormat format, const Node& node, const std::string& path, TreeHashes& out) {
    std::vector<std::string> contents;
    std::vector<std::string> structures;
    for (const auto& [name, digest] : node.files) {
        contents.push_back(digest);
        structures.push_back(hash_of(format, name + digest));
    }
    for (const auto& [name, child] : node.folders) {
        const std::string child_path = path.empty() ? name : path + "/" + name;
        const DirectoryHash hashes = hash_node(format, *child, child_path, out);
        out.folders[child_path] = hashes;
        contents.push_back(hashes.content);
        structures.push_back(hash_of(format, name + hashes.structure));
    }
    return {hash_sorted(format, contents), hash_sorted(format, structures)};
}

}  // namespace

TreeHashes tree_hashes(HashFormat format, const std::vector<TreeFile>& files, const std::vector<std::string>& folders) {
    Node root;
    for (const auto& folder : folders) folder_at(root, folder);
    for (const auto& file : files) {
        const auto slash = file.path.rfind('/');
        Node& parent = slash == std::string::npos ? root : folder_at(root, file.path.substr(0, slash));
        parent.files[slash == std::string::npos ? file.path : file.path.substr(slash + 1)] = file.digest;
    }
    TreeHashes out;
    out.root = hash_node(format, root, "", out);
    return out;
}

}  // namespace veldan::reports
