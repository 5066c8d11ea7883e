// The audit of a folder by its ASC MHL history, on a history written by hand the way another
// offload tool writes it, with the reference values of the format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "reports/audit_history.hpp"
#include "reports/mhl_creator.hpp"
#include "reports/mhl_hash.hpp"
#include "reports/mhl_history.hpp"
#include "support/temp_dir.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;
using testing::write_file;

// The file under ascmhl and the path element of the chain both take their name from here; the two
// must agree for the chain to lead to the generation.
constexpr const char* GENERATION_NAME = "0001_A002R2EC_2024-05-01_120000Z.mhl";

// As the reference tool writes it, with XXH64.
const std::string FOREIGN_GENERATION = R"(<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
  <creatorinfo>
    <creationdate>2024-05-01T12:00:00+00:00</creationdate>
    <hostname>set-cart</hostname>
    <tool version="1.2">ascmhl.py</tool>
  </creatorinfo>
  <processinfo>
    <process>in-place</process>
    <roothash>
      <content><xxh64>02842bfda0ffc56f</xxh64></content>
      <structure><xxh64>657244b2a08ab3dd</xxh64></structure>
    </roothash>
    <ignore>
      <pattern>.DS_Store</pattern>
      <pattern>ascmhl</pattern>
      <pattern>ascmhl/</pattern>
    </ignore>
  </processinfo>
  <hashes>
    <hash>
      <path size="9">Clips/A002C006.mov</path>
      <xxh64 action="original" hashdate="2024-05-01T12:00:00+00:00">e54f68576de09468</xxh64>
    </hash>
    <hash>
      <path size="9">Clips/A002C007.mov</path>
      <xxh64 action="original" hashdate="2024-05-01T12:00:00+00:00">a91f0608f14a392b</xxh64>
    </hash>
    <hash>
      <path size="8">Sidecar.txt</path>
      <xxh64 action="original" hashdate="2024-05-01T12:00:00+00:00">9c5c7b23c33d6617</xxh64>
    </hash>
    <directoryhash>
      <path>Clips</path>
      <content><xxh64>8d34bd5386ed804a</xxh64></content>
      <structure><xxh64>bc1be3db3d5b4313</xxh64></structure>
    </directoryhash>
  </hashes>
</hashlist>
)";

// One generation of a history read back whole, for a test to look at.
struct Generation {
    GenerationHeader header;
    std::vector<HashedFile> files;
};

// Reads the whole history, cuts it down to the one generation asked for and visits that alone. The
// index counts from zero, so index 1 is the generation numbered 2, and at() throws if there is
// none.
Generation generation_at(const fs::path& folder, std::size_t index) {
    History history = read_history(folder);
    Generation g;
    // A copy, because the list it comes from is replaced a few lines below.
    const StoredGeneration stored = history.generations.at(index);
    EXPECT_TRUE(stored.header) << stored.problem;
    // EXPECT_TRUE records the failure but does not stop, so this return keeps the empty optional
    // from being dereferenced. The caller then gets a default header and no files.
    if (!stored.header) return g;
    g.header = *stored.header;
    // With a single generation left, the visitor collects the files of that one and not those
    // recorded before or after it.
    history.generations = {stored};
    visit_generations(history, {[&](HashedFile&& file) { g.files.push_back(std::move(file)); }, {}});
    return g;
}

class AuditHistoryTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are initialised from it, and members are
    // initialised in order of declaration.
    testing::TempDir tree;
    fs::path folder = tree / "A002R2EC";
    // Beside the audited folder and not inside it, so saved reports do not turn up as new files in
    // the next audit. SetUp does not create it, which lets a test check that a refused audit left
    // nothing there.
    fs::path results = tree / "auditorias";

    // Runs before each test, and is called again by the tests that loop over cases to put the
    // folder back. It rewrites its own files but removes nothing, so a caller must delete whatever
    // else a round has added.
    void SetUp() override {
        // The contents must keep the sizes and hashes of the generation above: this line of text
        // is 9 bytes with its newline, the sidecar 8.
        write_file(folder / "Clips/A002C006.mov", "clip one\n");
        write_file(folder / "Clips/A002C007.mov", "clip two\n");
        write_file(folder / "Sidecar.txt", "sidecar\n");
        // Matched by an ignore pattern of the generation, so it is neither counted nor reported as
        // a new file.
        write_file(folder / ".DS_Store", "finder");
        write_file(folder / "ascmhl" / GENERATION_NAME, FOREIGN_GENERATION);
        // The chain holds the C4 hash of the generation's exact bytes, so a test that rewrites the
        // generation must rewrite the chain too, unless the mismatch is what it wants.
        write_file(folder / "ascmhl/ascmhl_chain.xml",
                   std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0">
  <hashlist sequencenr="1">
    <path>)") + GENERATION_NAME + "</path>\n    <c4>" + hash_text(HashFormat::c4, FOREIGN_GENERATION) +
                       "</c4>\n  </hashlist>\n</ascmhldirectory>\n");
    }

    // Without a header the audit leaves the history as it is; with one it also adds a generation
    // to it, reported under "sealed".
    Json audit(std::optional<GenerationHeader> seal = std::nullopt) {
        return audit_history(folder, results, {}, std::move(seal));
    }

    static std::string status_of(const Json& report, const std::string& file) { return member_of(report, file, "status"); }
    static std::string error_of(const Json& report, const std::string& file) { return member_of(report, file, "error"); }
    // Returns the member of the first entry for that file. An empty string means the report has no
    // such entry, which a test can expect as a result in its own right.
    static std::string member_of(const Json& report, const std::string& file, const char* member) {
        for (const auto& entry : report["entries"]) {
            if (entry["file"] == file) return entry[member];
        }
        return "";
    }
};

TEST_F(AuditHistoryTest, AnIntactFolderPassesWithItsIgnoredFilesLeftAlone) {
    const Json report = audit();
    EXPECT_EQ(report["state"], "AUDITORIA OK");
    // Two clips and the sidecar; the ignored file and the history's own files are not in the
    // count.
    EXPECT_EQ(report["checked"], 3);
    EXPECT_EQ(report["ok"], 3);
    EXPECT_TRUE(fs::exists(report["output_json"].get<std::string>()));
    EXPECT_TRUE(fs::exists(report["output_csv"].get<std::string>()));
    EXPECT_EQ(read_file(folder / "ascmhl" / GENERATION_NAME), FOREIGN_GENERATION) << "an audit only reads";
}

TEST_F(AuditHistoryTest, EachDamageHasItsStatusWord) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string file;
        std::string status;
    };
    // The first two cases differ by length: "sidecaR\n" keeps the recorded 8 bytes, so the hash
    // has to tell, while "side\n" has 5 and is reported by its size.
    const std::vector<Case> cases = {
        {"flipped byte", [&] { write_file(folder / "Sidecar.txt", "sidecaR\n"); }, "Sidecar.txt", "HASH_DIVERGENTE"},
        {"shortened", [&] { write_file(folder / "Sidecar.txt", "side\n"); }, "Sidecar.txt", "TAMANHO_DIVERGENTE"},
        {"removed", [&] { fs::remove(folder / "Clips/A002C007.mov"); }, "Clips/A002C007.mov", "AUSENTE"},
        {"new file", [&] { write_file(folder / "Clips/A002C008.mov", "clip three\n"); }, "Clips/A002C008.mov",
         "SEM_HASH"},
        {"edited generation",
         [&] {
             std::string edited = FOREIGN_GENERATION;
             // Sixteen digits replace sixteen, so the XML stays well formed and the chain's C4
             // hash is what no longer fits. The error is expected under the generation's own path,
             // not under the sidecar's.
             edited.replace(edited.find("9c5c7b23c33d6617"), 16, "0000000000000000");
             write_file(folder / "ascmhl" / GENERATION_NAME, edited);
         },
         std::string("ascmhl/") + GENERATION_NAME, "ERRO"},
    };
    for (const auto& c : cases) {
        // Undoes the damage of the round before: changed files are rewritten and the removed clip
        // comes back.
        SetUp();
        // The one file a case adds that SetUp does not overwrite. Removing it when it is absent is
        // no error.
        fs::remove(folder / "Clips/A002C008.mov");
        c.damage();
        const Json report = audit();
        EXPECT_EQ(report["state"], "AUDITORIA COM DIVERGÊNCIAS") << c.name;
        EXPECT_EQ(status_of(report, c.file), c.status) << c.name << ": " << report["entries"].dump();
    }
}

TEST_F(AuditHistoryTest, ANameLeadingOutOfTheFolderIsNeverOpened) {
    // Same bytes as the first clip, so the recorded size and hash would match if the file were
    // opened. An error status therefore shows that the path itself was refused.
    write_file(tree / "outside.txt", "clip one\n");
    fs::create_symlink(tree / "outside.txt", folder / "Link.mov");
    std::string generation = FOREIGN_GENERATION;
    const std::string listed = "<path size=\"9\">Clips/A002C006.mov</path>";
    generation.replace(generation.find(listed), listed.size(), "<path size=\"9\">../outside.txt</path>");
    write_file(folder / "ascmhl" / GENERATION_NAME, generation);
    // The chain is written again for the changed generation, so that the edit is not itself
    // reported as damage and the listed path is what gets judged.
    write_file(folder / "ascmhl/ascmhl_chain.xml",
               "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\"><hashlist sequencenr=\"1\"><path>" +
                   std::string(GENERATION_NAME) + "</path><c4>" + hash_text(HashFormat::c4, generation) +
                   "</c4></hashlist></ascmhldirectory>");
    const Json report = audit();
    EXPECT_EQ(status_of(report, "../outside.txt"), "ERRO");
    EXPECT_EQ(status_of(report, "Link.mov"), "") << "a link is not followed, nor counted as a file";
    // The clip is still on disk but its record now names another path, so it counts as a file
    // without a hash.
    EXPECT_EQ(status_of(report, "Clips/A002C006.mov"), "SEM_HASH");
}

TEST_F(AuditHistoryTest, TheSealAddsAnInPlaceGenerationInTheHistorysOwnFormat) {
    write_file(folder / "Clips/A002C008.mov", "clip three\n");
    const Json report = audit(new_generation("VELDAN Zud Iriza", PROCESS_IN_PLACE, "", ""));
    EXPECT_EQ(report["sealed"]["generation"], 2);
    ASSERT_EQ(read_history(folder).generations.size(), 2u);
    const Generation g = generation_at(folder, 1);
    EXPECT_EQ(g.header.process, "in-place");
    // The three recorded files and the new clip.
    ASSERT_EQ(g.files.size(), 4u);
    for (const auto& file : g.files) {
        ASSERT_EQ(file.hashes.size(), 1u);
        EXPECT_EQ(file.hashes[0].format, HashFormat::xxh64);
        // A file the history already knew is "verified"; the new clip gets its first hash here, so
        // it is "original".
        EXPECT_EQ(file.hashes[0].action, file.path == "Clips/A002C008.mov" ? "original" : "verified") << file.path;
    }
    EXPECT_EQ(read_file(folder / "ascmhl" / GENERATION_NAME), FOREIGN_GENERATION) << "the earlier one is kept";

    // A name XML cannot carry is never sealed, so it stays unprotected and is said so.
    write_file(folder / "Clips/odd\x01.mov", "odd\n");
    const Json odd = audit(new_generation("VELDAN Zud Iriza", PROCESS_IN_PLACE, "", ""));
    EXPECT_EQ(status_of(odd, "Clips/odd\x01.mov"), "SEM_HASH");
    EXPECT_EQ(error_of(odd, "Clips/odd\x01.mov"), "Arquivo com nome que o histórico ASC MHL não representa");
    // The unsealed name does not hold back the rest: this audit still adds the third generation,
    // at index 2.
    ASSERT_TRUE(read_history(folder).generations.at(2).header) << "the seal is still a readable generation";
    fs::remove(folder / "Clips/odd\x01.mov");

    // Without the new clip the tree is the reference folder again: the root hash is the reference's.
    fs::remove(folder / "Clips/A002C008.mov");
    // Called for the seal it adds, the fourth generation, although the clip recorded in the second
    // is now missing.
    audit(new_generation("VELDAN Zud Iriza", PROCESS_IN_PLACE, "", ""));
    const Generation fourth = generation_at(folder, 3);
    ASSERT_TRUE(fourth.header.root);
    EXPECT_EQ(fourth.header.root->content, "02842bfda0ffc56f");
    EXPECT_EQ(fourth.header.root->structure, "657244b2a08ab3dd");
    // Three files present plus the missing clip make four entries.
    EXPECT_EQ(audit()["entries"].size(), 4u) << "the clip recorded by the seal and removed since is missing";
}

// Each tool seals in its own format; the audit reads every one the format knows. The file
// hashes themselves are checked against the reference values where the hashes are made.
TEST_F(AuditHistoryTest, AHistoryInAnyOfTheFormatsIsReadAndItsDivergenceNamed) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Clips/A002C006.mov", "clip one\n"}, {"Clips/A002C007.mov", "clip two\n"}, {"Sidecar.txt", "sidecar\n"}};
    for (const HashFormat format :
         {HashFormat::xxh64, HashFormat::xxh3, HashFormat::xxh128, HashFormat::md5, HashFormat::sha1, HashFormat::c4}) {
        // The format's name also serves as the XML element that holds the hash.
        const std::string name(format_name(format));
        SCOPED_TRACE(name);
        // Each round ends with a changed sidecar, so the next must start from fresh files.
        SetUp();
        // Without ignore patterns, the finder's file would be a new file.
        fs::remove(folder / ".DS_Store");
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
                          "  <creatorinfo><creationdate>2024-05-01T12:00:00+00:00</creationdate>"
                          "<hostname>post</hostname><tool version=\"9\">other</tool></creatorinfo>\n"
                          "  <processinfo><process>in-place</process></processinfo>\n  <hashes>\n";
        for (const auto& [path, bytes] : files) {
            xml += "    <hash><path size=\"" + std::to_string(bytes.size()) + "\">" + path + "</path><" + name +
                   " action=\"original\">" + hash_text(format, bytes) + "</" + name + "></hash>\n";
        }
        xml += "  </hashes>\n</hashlist>\n";
        write_file(folder / "ascmhl" / GENERATION_NAME, xml);
        // Has to come after the XML is complete, since the C4 hash covers all of it.
        write_file(folder / "ascmhl/ascmhl_chain.xml",
                   "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\"><hashlist sequencenr=\"1\"><path>" +
                       std::string(GENERATION_NAME) + "</path><c4>" + hash_text(HashFormat::c4, xml) +
                       "</c4></hashlist></ascmhldirectory>");
        EXPECT_EQ(audit()["state"], "AUDITORIA OK");

        // Same length as before, so the size agrees and the hash of the format under test must
        // find the change.
        write_file(folder / "Sidecar.txt", "sidecaR\n");
        const Json report = audit();
        EXPECT_EQ(status_of(report, "Sidecar.txt"), "HASH_DIVERGENTE");
        EXPECT_EQ(error_of(report, "Sidecar.txt"), format_label(format) + " não coincide com o histórico ASC MHL");
        EXPECT_EQ(report["ok"], 2);
    }
}

// A history that carries files in two formats is checked, and sealed, in the latest one's.
TEST_F(AuditHistoryTest, AFileRecordedInSeveralFormatsIsCheckedInTheHistorysOwn) {
    const GenerationHeader second = new_generation("VELDAN Zud Iriza", PROCESS_TRANSFER, "", "");
    GenerationWriter writer(second);
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"Clips/A002C006.mov", "clip one\n"}, {"Clips/A002C007.mov", "clip two\n"}, {"Sidecar.txt", "sidecar\n"}}) {
        // With the first generation in xxh64, each file now has hashes in three formats. MD5 is
        // listed first here, yet the seal is expected in xxh128, the format of this generation's
        // root hash.
        writer.add_file({path, bytes.size(), "",
                         {{HashFormat::md5, hash_text(HashFormat::md5, bytes), "verified", ""},
                          {HashFormat::xxh128, hash_text(HashFormat::xxh128, bytes), "original", ""}}});
    }
    // The empty path stands for the folder itself. The content hash is compared again below with
    // the one the seal works out from the files.
    const DirectoryEntry root{"", HashFormat::xxh128, "a5bc5f17d262c64ec59fcb16ec5d4463",
                              "30274612bfc3ad0defc178f1adaa3163"};
    add_generation(
        folder, second.created, [&](const TextSink& sink) { writer.write(root, {}, sink); }, "aaaaaaaaaaaa");
    // Given with a trailing separator, the folder still lends the seal its own name.
    const Json report = audit_history(folder.string() + "/", results, {},
                                      new_generation("VELDAN Zud Iriza", PROCESS_IN_PLACE, "", ""));
    EXPECT_EQ(report["state"], "AUDITORIA OK");
    // A std::filesystem path that ends in a separator has an empty filename(), so the folder name
    // in the new file's name cannot come from that alone.
    EXPECT_TRUE(report["sealed"]["file"].get<std::string>().starts_with("0003_A002R2EC_")) << report["sealed"];
    EXPECT_EQ(report["sealed"]["format"], "xxh128");
    const Generation third = generation_at(folder, 2);
    ASSERT_EQ(third.files.size(), 3u);
    for (const auto& file : third.files) {
        ASSERT_EQ(file.hashes.size(), 1u) << file.path;
        EXPECT_EQ(file.hashes[0].format, HashFormat::xxh128);
        EXPECT_EQ(file.hashes[0].action, "verified") << file.path;
    }
    ASSERT_TRUE(third.header.root);
    EXPECT_EQ(third.header.root->content, "a5bc5f17d262c64ec59fcb16ec5d4463");
}

TEST_F(AuditHistoryTest, ASealThatCannotBeWrittenLeavesTheAuditItsResults) {
    // The chain could not name a generation after this folder.
    const fs::path odd = tree / "A002\x02R2EC";
    // The history moves along with the folder. The fixture's own path no longer exists after this,
    // so the audit is called directly with the new one.
    fs::rename(folder, odd);
    const Json report = audit_history(odd, results, {}, new_generation("VELDAN Zud Iriza", PROCESS_IN_PLACE, "", ""));
    EXPECT_EQ(report["state"], "AUDITORIA OK");
    EXPECT_FALSE(report.contains("sealed"));
    EXPECT_TRUE(report["seal_error"].get<std::string>().starts_with("Nome de pasta que o histórico ASC MHL não representa"));
    EXPECT_TRUE(fs::exists(report["output_json"].get<std::string>()));
    // The failed seal left no second generation behind.
    EXPECT_EQ(read_history(odd).generations.size(), 1u);
}

TEST_F(AuditHistoryTest, AFolderWithoutAHistoryIsRefused) {
    fs::remove_all(folder / "ascmhl");
    EXPECT_THROW(audit(), AuditError);
    // The refusal comes before the results folder is created.
    EXPECT_FALSE(fs::exists(results));
}

}  // namespace
}  // namespace veldan::reports
