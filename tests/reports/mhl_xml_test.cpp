// A generation and a chain as the format's schemas lay them out, read back, and the files of
// other tools read as they come.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "reports/mhl_hash.hpp"
#include "reports/mhl_xml.hpp"

namespace veldan::reports {
namespace {

// The ampersand and the angle brackets are there on purpose: the tests look for them escaped in
// the document and plain again after reading.
GenerationHeader sample() {
    GenerationHeader g;
    g.created = "2024-05-01T12:00:00+00:00";
    g.hostname = "estacao";
    g.tool = "VELDAN Zud Iriza";
    g.tool_version = "0.2.0";
    g.author = "Ana & Bia";
    g.location = "Cliente <X>";
    g.process = "transfer";
    g.ignore = {"ascmhl", "VELDAN_REPORT*.json"};
    return g;
}

// The empty path stands for the root folder itself. The writer takes this entry apart from the
// list of folders.
const DirectoryEntry ROOT{"", HashFormat::xxh128, "a5bc5f17d262c64ec59fcb16ec5d4463", "30274612bfc3ad0defc178f1adaa3163"};
const HashedFile SIDECAR{"Sidecar.txt", 8, "2024-05-01T11:00:00+00:00",
                        {{HashFormat::xxh128, "0b896faab5bfc90aac106ad54009e1a7", "original", "2024-05-01T12:00:00+00:00"}}};
const DirectoryEntry CLIPS{"Clips", HashFormat::xxh128, "0d84ee01ec29e20836ca7433f0ba4cb0",
                           "48146ee8059a321a8db85d9d608df6ce"};

// The document a writer makes of the sample with `files` and `folders`.
std::string written(const std::vector<HashedFile>& files, const std::vector<DirectoryEntry>& folders) {
    // The order of calls matters: files are handed over one at a time first, then write gets the
    // root and the folders and sends the document out. The sink may be called many times, so each
    // piece is appended.
    GenerationWriter writer(sample());
    for (const auto& file : files) writer.add_file(file);
    std::string xml;
    writer.write(ROOT, folders, [&](std::string_view piece) { xml.append(piece); });
    return xml;
}

// Gathers what read_generation gives in two ways: the header as its return value, the files and
// folders through callbacks while it reads.
struct ReadBack {
    GenerationHeader header;
    std::vector<HashedFile> files;
    std::vector<DirectoryEntry> folders;
};

ReadBack read_back(std::string_view xml) {
    ReadBack back;
    // The entries arrive as rvalues and are moved into the lists in the order of the calls, which
    // is what lets a test compare them by index.
    back.header = read_generation(xml, {[&](HashedFile&& file) { back.files.push_back(std::move(file)); },
                                        [&](DirectoryEntry&& folder) { back.folders.push_back(std::move(folder)); }});
    return back;
}

TEST(MhlXml, AGenerationFollowsTheSchemaOrderAndReadsBack) {
    const std::string xml = written({SIDECAR}, {CLIPS});
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"));
    // Only the first place of each tag counts. The pairs overlap, so together they fix a longer
    // order, such as creationdate, hostname, tool, author, location.
    const auto at = [&](const char* tag) { return xml.find(tag); };
    for (const auto& [before, after] : std::vector<std::pair<const char*, const char*>>{
             {"<creationdate>", "<hostname>"}, {"<hostname>", "<tool version=\"0.2.0\">"}, {"<tool ", "<author>"},
             {"<author>", "<location>"}, {"</creatorinfo>", "<processinfo>"}, {"<process>", "<roothash>"},
             {"<roothash>", "<ignore>"}, {"</processinfo>", "<hashes>"}, {"<path size=\"8\"", "<xxh128 action="},
             {"<content>", "<structure>"}}) {
        EXPECT_LT(at(before), at(after)) << before << " / " << after;
    }
    EXPECT_NE(xml.find("<author>Ana &amp; Bia</author>"), std::string::npos);
    EXPECT_NE(xml.find("<location>Cliente &lt;X&gt;</location>"), std::string::npos);

    const ReadBack back = read_back(xml);
    EXPECT_EQ(back.header.author, "Ana & Bia");
    EXPECT_EQ(back.header.process, "transfer");
    ASSERT_EQ(back.files.size(), 1u);
    EXPECT_EQ(back.files[0].size, 8u);
    EXPECT_EQ(back.files[0].hashes[0].action, "original");
    // The root hash comes back in the header, not through the folder callback, so the first folder
    // read is Clips.
    EXPECT_EQ(back.header.root->structure, "30274612bfc3ad0defc178f1adaa3163");
    EXPECT_EQ(back.folders.at(0).path, "Clips");
    EXPECT_EQ(back.header.ignore.size(), 2u);
}

// Files go through a scratch file as they come: many of them come back in their order, and a
// generation with none has no list at all.
TEST(MhlXml, FilesComeBackInTheOrderTheyWereWritten) {
    std::vector<HashedFile> files;
    // Each file differs in name and size, starting with a size of 0, and has no dates. The names
    // do not sort as text in this order (A10 comes before A2), so a reader or writer that sorted
    // them would be caught.
    for (int n = 0; n < 3000; ++n) {
        files.push_back({"Clips/A" + std::to_string(n) + ".mov", static_cast<std::uint64_t>(n), "",
                         {{HashFormat::xxh64, "e54f68576de09468", "original", ""}}});
    }
    const ReadBack back = read_back(written(files, {CLIPS}));
    ASSERT_EQ(back.files.size(), files.size());
    for (std::size_t n = 0; n < files.size(); ++n) EXPECT_EQ(back.files[n].path, files[n].path);
    EXPECT_EQ(back.folders.size(), 1u);

    // With neither files nor folders the document goes straight from processinfo to its closing
    // tag.
    const std::string none = written({}, {});
    EXPECT_EQ(none.find("<hashes>"), std::string::npos);
    EXPECT_TRUE(none.ends_with("</processinfo>\n</hashlist>\n")) << none;
}

// A read that fails is told as itself, not as a document that is no XML.
TEST(MhlXml, AFailedReadIsToldAsItself) {
    const std::string xml = written({SIDECAR}, {});
    std::size_t at = 0;
    const TextSource failing = [&](char* buffer, std::size_t length) -> std::size_t {
        // At most 64 bytes are handed out per call, so with a buffer that large two calls succeed
        // and the third, at 128, throws. By then the parser has the valid start of a document and
        // is in the middle of its work.
        if (at > 100) throw std::system_error(EIO, std::generic_category(), "leitura");
        const std::size_t n = std::min<std::size_t>({length, 64, xml.size() - at});
        std::copy_n(xml.data() + at, n, buffer);
        at += n;
        return n;
    };
    // The exact type matters: std::system_error is itself a std::runtime_error, the type expected
    // for documents that are no history, so checking for the base would not tell the two apart.
    EXPECT_THROW(read_generation(failing), std::system_error);
}

TEST(MhlXml, TheChainNamesEachGenerationWithItsC4) {
    const std::string generation = written({SIDECAR}, {CLIPS});
    // The C4 is taken over the exact text of the generation, so a single changed byte there would
    // give the chain another value.
    const std::string c4 = hash_text(HashFormat::c4, generation);
    const std::string xml = chain_xml({{1, "0001_A002R2EC_2024-05-01_120000Z.mhl", c4}});
    // The whole text is compared, which fixes indentation, attribute and final newline too.
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
                   "  <hashlist sequencenr=\"1\">\n"
                   "    <path>0001_A002R2EC_2024-05-01_120000Z.mhl</path>\n"
                   "    <c4>" + c4 + "</c4>\n"
                   "  </hashlist>\n"
                   "</ascmhldirectory>\n");
    const auto chain = parse_chain(xml);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].sequence, 1);
    EXPECT_EQ(chain[0].c4, c4);
}

TEST(MhlXml, AnotherToolsLayoutIsRead) {
    // Prefixed namespace, attributes in another order, several hash formats, metadata.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<m:hashlist xmlns:m="urn:ASC:MHL:v2.0" version="2.0">
  <m:creatorinfo><m:creationdate>2020-01-16T09:15:00+00:00</m:creationdate><m:hostname>h</m:hostname>
    <m:tool version="1.2">ascmhl</m:tool></m:creatorinfo>
  <m:processinfo><m:process>in-place</m:process></m:processinfo>
  <m:hashes>
    <m:hash><m:path lastmodificationdate="2020-01-15T13:00:00+00:00" size="9">Clips/A.mov</m:path>
      <m:md5 action="original">783770f94bf8c88960d48d5057b2b164</m:md5>
      <m:xxh64 action="original">e54f68576de09468</m:xxh64><m:metadata><x/></m:metadata></m:hash>
  </m:hashes>
</m:hashlist>)";
    const ReadBack g = read_back(xml);
    EXPECT_EQ(g.header.tool, "ascmhl");
    ASSERT_EQ(g.files.size(), 1u);
    EXPECT_EQ(g.files[0].hashes.size(), 2u);
    // The hashes keep the order of the document, md5 before xxh64, and the metadata element after
    // them does not count as one.
    EXPECT_EQ(g.files[0].hashes[1].format, HashFormat::xxh64);
}

// A file name is whatever the file system allows; the history must give it back exactly, or
// the next stop looks for another file.
TEST(MhlXml, AnyNameXmlCanCarryReadsBackExactly) {
    // Each name tries something XML handles specially: blanks at the ends, line breaks, markup
    // characters, multi-byte text. A parser turns a literal carriage return into a newline, so
    // that one survives only if it is written as a character reference.
    for (const std::string name : {" espaço no início.JPG", "fim com espaço.JPG ", "nova\nlinha.JPG", "retorno\rx.JPG",
                                   "tab\tx.JPG", "<&>\"'.JPG", "ção/日本.MOV"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(xml_representable(name));
        // The name is put on a file and on a folder, since each kind of entry writes and reads a
        // path of its own.
        HashedFile file = SIDECAR;
        file.path = name;
        DirectoryEntry folder = CLIPS;
        folder.path = name;
        const ReadBack back = read_back(written({file}, {folder}));
        ASSERT_EQ(back.files.size(), 1u);
        EXPECT_EQ(back.files[0].path, name);
        EXPECT_EQ(back.folders.at(0).path, name);
    }
    // In turn these hold a control character, a byte that UTF-8 never uses, a NUL and the
    // noncharacter U+FFFE. The NUL needs the explicit length of 5, because a plain literal would
    // end at it.
    for (const std::string& name : {std::string("a\x01b.JPG"), std::string("bad\xff.JPG"), std::string("nul\0x", 5),
                                   std::string("u\xef\xbf\xbe.JPG")}) {
        EXPECT_FALSE(xml_representable(name)) << ::testing::PrintToString(name);
    }
    // Free texts lose what XML cannot carry rather than spoil the generation.
    GenerationWriter writer([] {
        GenerationHeader g = sample();
        // The control character is dropped and the blank after it stays, so the author reads back
        // as "Ana Bia".
        g.author = "Ana\x01 Bia";
        return g;
    }());
    std::string xml;
    writer.write(ROOT, {}, [&](std::string_view piece) { xml.append(piece); });
    EXPECT_EQ(read_generation(xml).author, "Ana Bia");
}

TEST(MhlXml, WhatIsNoHistoryIsRefused) {
    // In turn: no namespace, a foreign namespace, a document cut off inside a hash, and for the
    // chain a root element that belongs to a generation.
    EXPECT_THROW(read_generation("<hashlist version=\"2.0\">"), std::runtime_error);
    EXPECT_THROW(read_generation("<hashlist xmlns=\"urn:other\"/>"), std::runtime_error);
    EXPECT_THROW(read_generation("<hashlist xmlns=\"urn:ASC:MHL:v2.0\"><hashes><hash>"), std::runtime_error);
    EXPECT_THROW(parse_chain("<hashlist xmlns=\"urn:ASC:MHL:v2.0\"/>"), std::runtime_error);
    // An entity is never expanded from outside the file.
    const GenerationHeader g = read_generation(
        "<!DOCTYPE h [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
        "<hashlist xmlns=\"urn:ASC:MHL:v2.0\" version=\"2.0\"><creatorinfo><hostname>&e;</hostname></creatorinfo>"
        "</hashlist>");
    // The read itself must not throw. A passwd file normally has an entry for root, so that word
    // in the hostname would show that the file had been read in.
    EXPECT_EQ(g.hostname.find("root"), std::string::npos);
}

}  // namespace
}  // namespace veldan::reports
