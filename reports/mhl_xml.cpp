#include "reports/mhl_xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace veldan::reports {
namespace {

constexpr std::string_view MHL_NAMESPACE = "urn:ASC:MHL:v2.0";
constexpr std::string_view CHAIN_NAMESPACE = "urn:ASC:MHL:DIRECTORY:v2.0";

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string attribute(std::string_view name, std::string_view value) {
    return value.empty() ? "" : " " + std::string(name) + "=\"" + escaped(value) + "\"";
}

std::string element(int depth, std::string_view name, std::string_view text, const std::string& attributes = "") {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + std::string(name) + attributes + ">" +
           escaped(text) + "</" + std::string(name) + ">\n";
}

std::string open(int depth, std::string_view name) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + std::string(name) + ">\n";
}

std::string close(int depth, std::string_view name) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "</" + std::string(name) + ">\n";
}

std::string directory_pair(int depth, const DirectoryEntry& entry) {
    const std::string_view format = format_name(entry.format);
    return open(depth, "content") + element(depth + 1, format, entry.content) + close(depth, "content") +
           open(depth, "structure") + element(depth + 1, format, entry.structure) + close(depth, "structure");
}

// --- reading ---

struct FreeDoc {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, FreeDoc>;

Doc parse(std::string_view xml, std::string_view what) {
    // No entity substitution, no DTD, no network: a history is plain elements.
    Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) throw std::runtime_error(std::string(what) + " não é XML válido");
    return doc;
}

bool named(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name);
}

std::string text_of(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    const auto first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

std::string attribute_of(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

template <typename Each>
void children(const xmlNode* node, Each each) {
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) each(child);
    }
}

const xmlNode* root_in(const Doc& doc, std::string_view name, std::string_view ns, std::string_view what) {
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    const bool right_ns = root && root->ns && ns == reinterpret_cast<const char*>(root->ns->href);
    if (!root || !named(root, name) || !right_ns) throw std::runtime_error(std::string(what) + " não é ASC MHL");
    return root;
}

// The first hash element of a content or structure container.
std::optional<std::pair<HashFormat, std::string>> first_hash(const xmlNode* container) {
    std::optional<std::pair<HashFormat, std::string>> found;
    children(container, [&](const xmlNode* child) {
        const auto format = format_named(reinterpret_cast<const char*>(child->name));
        if (!found && format) found = std::pair{*format, text_of(child)};
    });
    return found;
}

std::optional<DirectoryEntry> directory_of(const xmlNode* node) {
    DirectoryEntry entry;
    bool content = false, structure = false;
    children(node, [&](const xmlNode* child) {
        if (named(child, "path")) entry.path = text_of(child);
        const bool is_content = named(child, "content");
        if (!is_content && !named(child, "structure")) return;
        const auto hash = first_hash(child);
        if (!hash) return;
        entry.format = hash->first;
        (is_content ? entry.content : entry.structure) = hash->second;
        (is_content ? content : structure) = true;
    });
    if (!content || !structure) return std::nullopt;
    return entry;
}

}  // namespace

std::string generation_xml(const Generation& g) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<hashlist version=\"2.0\" xmlns=\"" + std::string(MHL_NAMESPACE) + "\">\n";
    out += open(1, "creatorinfo");
    out += element(2, "creationdate", g.created);
    out += element(2, "hostname", g.hostname);
    out += element(2, "tool", g.tool, attribute("version", g.tool_version));
    if (!g.author.empty()) out += element(2, "author", g.author);
    if (!g.location.empty()) out += element(2, "location", g.location);
    if (!g.comment.empty()) out += element(2, "comment", g.comment);
    out += close(1, "creatorinfo");
    out += open(1, "processinfo");
    out += element(2, "process", g.process);
    if (g.root) out += open(2, "roothash") + directory_pair(3, *g.root) + close(2, "roothash");
    if (!g.ignore.empty()) {
        out += open(2, "ignore");
        for (const auto& pattern : g.ignore) out += element(3, "pattern", pattern);
        out += close(2, "ignore");
    }
    out += close(1, "processinfo");
    if (!g.files.empty() || !g.folders.empty()) {
        out += open(1, "hashes");
        for (const auto& file : g.files) {
            out += open(2, "hash");
            const std::string size = file.size ? std::to_string(*file.size) : "";
            out += element(3, "path", file.path,
                           attribute("size", size) + attribute("lastmodificationdate", file.modified));
            for (const auto& hash : file.hashes) {
                out += element(3, format_name(hash.format), hash.text,
                               attribute("action", hash.action) + attribute("hashdate", hash.hashdate));
            }
            out += close(2, "hash");
        }
        for (const auto& folder : g.folders) {
            out += open(2, "directoryhash") + element(3, "path", folder.path) + directory_pair(3, folder) +
                   close(2, "directoryhash");
        }
        out += close(1, "hashes");
    }
    out += "</hashlist>\n";
    return out;
}

Generation parse_generation(std::string_view xml) {
    const Doc doc = parse(xml, "Geração");
    const xmlNode* root = root_in(doc, "hashlist", MHL_NAMESPACE, "Geração");
    Generation g;
    children(root, [&](const xmlNode* section) {
        if (named(section, "creatorinfo")) {
            children(section, [&](const xmlNode* child) {
                if (named(child, "creationdate")) g.created = text_of(child);
                if (named(child, "hostname")) g.hostname = text_of(child);
                if (named(child, "tool")) {
                    g.tool = text_of(child);
                    g.tool_version = attribute_of(child, "version");
                }
                if (named(child, "author") && g.author.empty()) g.author = text_of(child);
                if (named(child, "location")) g.location = text_of(child);
                if (named(child, "comment")) g.comment = text_of(child);
            });
        } else if (named(section, "processinfo")) {
            children(section, [&](const xmlNode* child) {
                if (named(child, "process")) g.process = text_of(child);
                if (named(child, "roothash")) g.root = directory_of(child);
                if (named(child, "ignore")) {
                    children(child, [&](const xmlNode* pattern) {
                        if (named(pattern, "pattern")) g.ignore.push_back(text_of(pattern));
                    });
                }
            });
        } else if (named(section, "hashes")) {
            children(section, [&](const xmlNode* item) {
                if (named(item, "directoryhash")) {
                    if (auto folder = directory_of(item)) g.folders.push_back(std::move(*folder));
                    return;
                }
                if (!named(item, "hash")) return;
                FileEntry file;
                children(item, [&](const xmlNode* child) {
                    if (named(child, "path")) {
                        file.path = text_of(child);
                        file.modified = attribute_of(child, "lastmodificationdate");
                        const std::string size = attribute_of(child, "size");
                        std::uint64_t value = 0;
                        const auto end = size.data() + size.size();
                        if (!size.empty() && std::from_chars(size.data(), end, value).ptr == end) file.size = value;
                        return;
                    }
                    if (const auto format = format_named(reinterpret_cast<const char*>(child->name))) {
                        file.hashes.push_back(
                            {*format, text_of(child), attribute_of(child, "action"), attribute_of(child, "hashdate")});
                    }
                });
                if (!file.path.empty()) g.files.push_back(std::move(file));
            });
        }
    });
    return g;
}

std::string chain_xml(const std::vector<ChainEntry>& chain) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<ascmhldirectory xmlns=\"" + std::string(CHAIN_NAMESPACE) + "\">\n";
    for (const auto& entry : chain) {
        out += "  <hashlist sequencenr=\"" + std::to_string(entry.sequence) + "\">\n";
        out += element(2, "path", entry.path);
        out += element(2, "c4", entry.c4);
        out += close(1, "hashlist");
    }
    out += "</ascmhldirectory>\n";
    return out;
}

std::vector<ChainEntry> parse_chain(std::string_view xml) {
    const Doc doc = parse(xml, "Cadeia");
    const xmlNode* root = root_in(doc, "ascmhldirectory", CHAIN_NAMESPACE, "Cadeia");
    std::vector<ChainEntry> chain;
    children(root, [&](const xmlNode* item) {
        if (!named(item, "hashlist")) return;
        ChainEntry entry;
        const std::string number = attribute_of(item, "sequencenr");
        std::from_chars(number.data(), number.data() + number.size(), entry.sequence);
        children(item, [&](const xmlNode* child) {
            if (named(child, "path")) entry.path = text_of(child);
            if (named(child, "c4")) entry.c4 = text_of(child);
        });
        chain.push_back(std::move(entry));
    });
    return chain;
}

}  // namespace veldan::reports
