/*
 * Turns ASC MHL generations and chains into XML text and back. Writing joins strings by hand: each
 * file's element goes to a scratch file as it comes, and GenerationWriter::write later sends the
 * header, that scratch text and the folders to the sink. Reading a generation walks libxml2's
 * streaming reader, expanding one section or item at a time and handing items to the visitor,
 * while a chain is parsed whole into a tree. Elements are matched by local name; only the root's
 * namespace is checked.
 */
#include "reports/mhl_xml.hpp"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace veldan::reports {
namespace {

// Declared on the root when writing and required there when reading, so a change here also decides
// which existing histories can be read.
constexpr std::string_view MHL_NAMESPACE = "urn:ASC:MHL:v2.0";
constexpr std::string_view CHAIN_NAMESPACE = "urn:ASC:MHL:DIRECTORY:v2.0";
// No entity substitution, no DTD, no network: a history is plain elements.
constexpr int READ_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// What the scratch file of a generation is read back by.
constexpr std::size_t PIECE = 256 * 1024;

// The characters of XML 1.0: out are the control characters below U+0020 other than tab and line
// ends, the surrogates, U+FFFE and U+FFFF. escaped() and xml_representable() share this test, so a
// path judged representable loses nothing when written.
bool allowed(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Line ends and tabs go as references, which a reader neither normalises nor trims; a
// character XML cannot carry at all is left out (paths never hold one: see xml_representable).
std::string escaped(std::string_view text) {
    // Works on code points, so a character of several UTF-8 bytes is tested once, as a whole.
    std::u32string out;
    for (const char32_t c : core::to_code_points(text)) {
        switch (c) {
            case U'&': out += U"&amp;"; break;
            case U'<': out += U"&lt;"; break;
            case U'>': out += U"&gt;"; break;
            case U'"': out += U"&quot;"; break;
            case U'\t': out += U"&#9;"; break;
            case U'\n': out += U"&#10;"; break;
            case U'\r': out += U"&#13;"; break;
            default:
                if (allowed(c)) out += c;
        }
    }
    return core::from_code_points(out);
}

// The leading space is part of the result, so attributes can be joined end to end after an element
// name. An empty value gives no attribute at all.
std::string attribute(std::string_view name, std::string_view value) {
    return value.empty() ? "" : " " + std::string(name) + "=\"" + escaped(value) + "\"";
}

// `text` is escaped here, but `name` and `attributes` go in as they are, so attributes must come
// from attribute(). Nothing is put between the tags and the text, because a path is read back with
// its outer spaces.
std::string element(int depth, std::string_view name, std::string_view text, const std::string& attributes = "") {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + std::string(name) + attributes + ">" +
           escaped(text) + "</" + std::string(name) + ">\n";
}

// Nothing tracks which elements are open: each call needs a close() with the same name and depth.
std::string open(int depth, std::string_view name) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + std::string(name) + ">\n";
}

std::string close(int depth, std::string_view name) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "</" + std::string(name) + ">\n";
}

// An entry has a single format, so both hashes are written under the same element name.
std::string directory_pair(int depth, const DirectoryEntry& entry) {
    const std::string_view format = format_name(entry.format);
    return open(depth, "content") + element(depth + 1, format, entry.content) + close(depth, "content") +
           open(depth, "structure") + element(depth + 1, format, entry.structure) + close(depth, "structure");
}

// Leaves `hashlist` open for write() to close after the items. The root hash is taken from `root`
// and g.root is not looked at, so a header read from an older generation does not bring its root
// hash along.
std::string header_xml(const GenerationHeader& g, const std::optional<DirectoryEntry>& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<hashlist version=\"2.0\" xmlns=\"" + std::string(MHL_NAMESPACE) + "\">\n";
    out += open(1, "creatorinfo");
    out += element(2, "creationdate", g.created);
    out += element(2, "hostname", g.hostname);
    out += element(2, "tool", g.tool, attribute("version", g.tool_version));
    // These three are left out when empty, while the date, host and tool above are written even
    // then.
    if (!g.author.empty()) out += element(2, "author", g.author);
    if (!g.location.empty()) out += element(2, "location", g.location);
    if (!g.comment.empty()) out += element(2, "comment", g.comment);
    out += close(1, "creatorinfo");
    out += open(1, "processinfo");
    out += element(2, "process", g.process);
    if (root) out += open(2, "roothash") + directory_pair(3, *root) + close(2, "roothash");
    if (!g.ignore.empty()) {
        out += open(2, "ignore");
        for (const auto& pattern : g.ignore) out += element(3, "pattern", pattern);
        out += close(2, "ignore");
    }
    out += close(1, "processinfo");
    return out;
}

std::string file_xml(const HashedFile& file) {
    std::string out = open(2, "hash");
    // A size of 0 becomes "0" and is written; only a missing size gives the empty text that
    // attribute() drops.
    const std::string size = file.size ? std::to_string(*file.size) : "";
    out += element(3, "path", file.path, attribute("size", size) + attribute("lastmodificationdate", file.modified));
    for (const auto& hash : file.hashes) {
        out += element(3, format_name(hash.format), hash.text,
                       attribute("action", hash.action) + attribute("hashdate", hash.hashdate));
    }
    return out + close(2, "hash");
}

std::string folder_xml(const DirectoryEntry& folder) {
    return open(2, "directoryhash") + element(3, "path", folder.path) + directory_pair(3, folder) +
           close(2, "directoryhash");
}

// EIO stands in when errno is 0, since an error code of 0 would read as success.
[[noreturn]] void scratch_failed() {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "arquivo temporário da geração ASC MHL");
}

// A file without a name in the scratch folder, gone once closed.
std::FILE* scratch_file() {
    // mkstemp writes the name it chose over the X's, so it needs a string it can change.
    std::string name = core::fs::native(core::fs::scratch_folder() / "veldan-mhl-XXXXXX");
    const int fd = ::mkstemp(name.data());
    if (fd < 0) scratch_failed();
    ::unlink(name.c_str());
    std::FILE* file = ::fdopen(fd, "w+b");
    // On success the stream owns the descriptor and fclose closes both; on failure it still
    // belongs to this function.
    if (file == nullptr) {
        ::close(fd);
        scratch_failed();
    }
    return file;
}

// --- reading ---

struct FreeDoc {
    // Frees the whole tree, so a node taken from a Doc is valid only while that Doc lives.
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, FreeDoc>;

// The reader owns the nodes it expands, so they must not be used after it is freed.
struct FreeReader {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using Reader = std::unique_ptr<xmlTextReader, FreeReader>;

bool named(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name);
}

// A path as it is written, spaces included: a file name may begin or end with one.
std::string path_of(const xmlNode* node) {
    // libxml2 allocates this text for the caller, hence the xmlFree once it is copied. A null
    // result reads as an empty path.
    xmlChar* content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return out;
}

std::string text_of(const xmlNode* node) {
    const std::string out = path_of(node);
    const auto first = out.find_first_not_of(" \t\r\n");
    // Without this exit, substr would be given npos as its start and throw.
    if (first == std::string::npos) return "";
    // For " ab " the first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

// A missing attribute and an empty one both come back as "".
std::string attribute_of(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

// Visits the direct element children in document order, stepping over text and comments. `each`
// cannot stop the walk, so a caller that wants the first match has to check what it already holds.
template <typename Each>
void children(const xmlNode* node, Each each) {
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) each(child);
    }
}

// The first hash element of a content or structure container.
std::optional<std::pair<HashFormat, std::string>> first_hash(const xmlNode* container) {
    // Stays empty when no child has a name format_named() knows; unknown formats are passed over.
    std::optional<std::pair<HashFormat, std::string>> found;
    children(container, [&](const xmlNode* child) {
        const auto format = format_named(reinterpret_cast<const char*>(child->name));
        if (!found && format) found = std::pair{*format, text_of(child)};
    });
    return found;
}

std::optional<DirectoryEntry> directory_of(const xmlNode* node) {
    DirectoryEntry entry;
    // Both must be found or the entry is dropped whole, so half a pair is not returned. Flags are
    // used because a hash element with empty text still counts as found. A missing path is
    // accepted, since the root hash has none.
    bool content = false, structure = false;
    children(node, [&](const xmlNode* child) {
        if (named(child, "path")) entry.path = path_of(child);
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

void read_creator(const xmlNode* section, GenerationHeader& g) {
    children(section, [&](const xmlNode* child) {
        if (named(child, "creationdate")) g.created = text_of(child);
        if (named(child, "hostname")) g.hostname = text_of(child);
        if (named(child, "tool")) {
            g.tool = text_of(child);
            g.tool_version = attribute_of(child, "version");
        }
        // The first non-empty author is kept when there are several; the other fields take the
        // last element of their name.
        if (named(child, "author") && g.author.empty()) g.author = text_of(child);
        if (named(child, "location")) g.location = text_of(child);
        if (named(child, "comment")) g.comment = text_of(child);
    });
}

void read_process(const xmlNode* section, GenerationHeader& g) {
    children(section, [&](const xmlNode* child) {
        if (named(child, "process")) g.process = text_of(child);
        // An incomplete root hash leaves g.root empty and does not fail the read.
        if (named(child, "roothash")) g.root = directory_of(child);
        if (named(child, "ignore")) {
            children(child, [&](const xmlNode* pattern) {
                if (named(pattern, "pattern")) g.ignore.push_back(text_of(pattern));
            });
        }
    });
}

// An item without a path gives nullopt, which read_with() skips without an error. Hashes in
// unknown formats are ignored, so the list may come back empty.
std::optional<HashedFile> file_of(const xmlNode* item) {
    HashedFile file;
    children(item, [&](const xmlNode* child) {
        if (named(child, "path")) {
            file.path = path_of(child);
            file.modified = attribute_of(child, "lastmodificationdate");
            const std::string size = attribute_of(child, "size");
            std::uint64_t value = 0;
            const auto end = size.data() + size.size();
            // The number must reach the end of the text: "120" gives 120, while "120 B" leaves the
            // size unset.
            if (!size.empty() && std::from_chars(size.data(), end, value).ptr == end) file.size = value;
            return;
        }
        if (const auto format = format_named(reinterpret_cast<const char*>(child->name))) {
            file.hashes.push_back({*format, text_of(child), attribute_of(child, "action"), attribute_of(child, "hashdate")});
        }
    });
    if (file.path.empty()) return std::nullopt;
    return file;
}

std::string_view local_name(xmlTextReader* reader) {
    const xmlChar* name = xmlTextReaderConstLocalName(reader);
    return name ? reinterpret_cast<const char*>(name) : "";
}

[[noreturn]] void not_xml() { throw std::runtime_error("Geração não é XML válido"); }

// The element under the reader, parsed whole: one section of the header or one listed item.
const xmlNode* expanded(xmlTextReader* reader) {
    // The node lasts only until the reader moves on, so callers copy what they need before the
    // next step. Null means the element could not be read to its end.
    const xmlNode* node = xmlTextReaderExpand(reader);
    if (node == nullptr) not_xml();
    return node;
}

// The reader walks the document once: each section of the header and each listed file or
// folder is expanded on its own and let go before the next, so the memory taken is that of
// one item whatever the generation holds.
GenerationHeader read_with(xmlTextReader* reader, const GenerationVisitor& visit) {
    // A step is 1 while there is a node, 0 at the end and negative on an error. Comments and the
    // like before the root are skipped.
    int step = xmlTextReaderRead(reader);
    while (step == 1 && xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) step = xmlTextReaderRead(reader);
    if (step != 1) not_xml();
    const xmlChar* ns = xmlTextReaderConstNamespaceUri(reader);
    if (local_name(reader) != "hashlist" || ns == nullptr || MHL_NAMESPACE != reinterpret_cast<const char*>(ns)) {
        throw std::runtime_error("Geração não é ASC MHL");
    }
    GenerationHeader g;
    // An empty root has nothing to walk: the loop is skipped and a header of defaults is returned.
    step = xmlTextReaderIsEmptyElement(reader) == 1 ? 0 : xmlTextReaderRead(reader);
    while (step == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) {
            step = xmlTextReaderRead(reader);
            continue;
        }
        const std::string_view name = local_name(reader);
        const int depth = xmlTextReaderDepth(reader);
        // Stepping in with Read brings the items up at depth 2; Next would jump over the whole
        // list.
        if (depth == 1 && name == "hashes") {
            step = xmlTextReaderRead(reader);
            continue;
        }
        if (depth == 1 && name == "creatorinfo") read_creator(expanded(reader), g);
        if (depth == 1 && name == "processinfo") read_process(expanded(reader), g);
        // Below the root only `hashes` is entered: every element two deep is one of its items.
        if (depth == 2 && name == "hash") {
            // Calling an empty std::function throws, so an item without a callback is parsed and
            // dropped.
            if (auto file = file_of(expanded(reader)); file && visit.file) visit.file(std::move(*file));
        }
        if (depth == 2 && name == "directoryhash") {
            if (auto folder = directory_of(expanded(reader)); folder && visit.folder) visit.folder(std::move(*folder));
        }
        // Expanding leaves the reader on the element, so this moves past it with all it contains,
        // known or not. A `hash` inside some other section is therefore never met at depth 2.
        step = xmlTextReaderNext(reader);
    }
    // Broken XML may show only here, after earlier items have already reached the visitor.
    if (step < 0) not_xml();
    return g;
}

// What libxml2 reads through, and the failure of a read, told after the parse as it was.
struct Feed {
    // Borrowed, so the source must outlive the reader.
    const TextSource& source;
    std::exception_ptr failure;
};

// An exception must not cross libxml2's C code: it is stored, -1 tells the parser that the read
// failed, and read_generation() throws it again once the parser has returned.
int read_from_feed(void* context, char* buffer, int length) {
    auto& feed = *static_cast<Feed*>(context);
    try {
        return static_cast<int>(feed.source(buffer, static_cast<std::size_t>(length)));
    } catch (...) {
        feed.failure = std::current_exception();
        return -1;
    }
}

// READ_OPTIONS silences libxml2's own messages, so a null document is the sign of failure; `what`
// names the document in the error.
Doc parse(std::string_view xml, std::string_view what) {
    Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, READ_OPTIONS));
    if (!doc) throw std::runtime_error(std::string(what) + " não é XML válido");
    return doc;
}

// A root without a namespace is refused like one with the wrong namespace. The node returned
// belongs to `doc`.
const xmlNode* root_in(const Doc& doc, std::string_view name, std::string_view ns, std::string_view what) {
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    const bool right_ns = root && root->ns && ns == reinterpret_cast<const char*>(root->ns->href);
    if (!root || !named(root, name) || !right_ns) throw std::runtime_error(std::string(what) + " não é ASC MHL");
    return root;
}

}  // namespace

// One disallowed character is enough to refuse the text: escaped() would drop it, and the path
// written would then name another file.
bool xml_representable(std::string_view text) {
    if (!core::is_valid_utf8(text)) return false;
    for (const char32_t c : core::to_code_points(text)) {
        if (!allowed(c)) return false;
    }
    return true;
}

GenerationWriter::GenerationWriter(GenerationHeader header) : header_(std::move(header)), body_(scratch_file()) {}

// Closing also discards the scratch data, whose name was removed when it was created.
GenerationWriter::~GenerationWriter() { std::fclose(body_); }

// The stream buffers, so a full disk may show only at the flush in write().
void GenerationWriter::keep(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), body_) != text.size()) scratch_failed();
}

void GenerationWriter::add_file(const HashedFile& file) {
    keep(file_xml(file));
    has_files_ = true;
}

void GenerationWriter::write(const std::optional<DirectoryEntry>& root, const std::vector<DirectoryEntry>& folders,
                             const TextSink& sink) {
    sink(header_xml(header_, root));
    // With neither files nor folders there is no `hashes` element at all.
    if (has_files_ || !folders.empty()) {
        sink(open(1, "hashes"));
        // A stream that was written to must be flushed or repositioned before it is read, and
        // reading has to begin at the first file.
        if (std::fflush(body_) != 0 || std::fseek(body_, 0, SEEK_SET) != 0) scratch_failed();
        std::string piece(PIECE, '\0');
        // fread gives 0 both at the end and on an error, which ferror tells apart afterwards. A
        // body of 300 KiB goes out as pieces of 256 and 44 KiB.
        while (const std::size_t n = std::fread(piece.data(), 1, piece.size(), body_)) {
            sink(std::string_view(piece).substr(0, n));
        }
        if (std::ferror(body_) != 0) scratch_failed();
        for (const auto& folder : folders) sink(folder_xml(folder));
        sink(close(1, "hashes"));
    }
    sink("</hashlist>\n");
}

GenerationHeader read_generation(const TextSource& source, const GenerationVisitor& visit) {
    // Declared before the reader, which holds its address, so that it is destroyed after it.
    Feed feed{source, nullptr};
    const Reader reader(xmlReaderForIO(read_from_feed, nullptr, &feed, nullptr, nullptr, READ_OPTIONS));
    if (!reader) not_xml();
    try {
        return read_with(reader.get(), visit);
    } catch (const std::runtime_error&) {
        // A failed read looks like broken XML to read_with(), so the stored exception, the real
        // cause, replaces that message. Without one, the error passes on unchanged.
        if (feed.failure) std::rethrow_exception(feed.failure);
        throw;
    }
}

GenerationHeader read_generation(std::string_view xml, const GenerationVisitor& visit) {
    // Counts the bytes already handed over. With 10 left and room for 4000, 10 are copied; the
    // next call copies 0, which marks the end.
    std::size_t at = 0;
    return read_generation(
        [&](char* buffer, std::size_t length) {
            const std::size_t n = std::min(length, xml.size() - at);
            std::copy_n(xml.data() + at, n, buffer);
            at += n;
            return n;
        },
        visit);
}

// Entries are written in the order given, without sorting or checking their numbers.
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
        // A missing or non-numeric sequence number leaves the default 0, and the entry is still
        // added.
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
