// The hash formats and directory hashes of an ASC MHL history against values the format's
// reference tool produced for the same folder.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "reports/mhl_hash.hpp"
#include "reports/mhl_tree.hpp"

namespace veldan::reports {
namespace {

// One row per hash format, each digest in its text form. A folder has two expected values, content
// and structure, compared separately so that a failure tells which of the two went wrong.
struct FolderValues {
    HashFormat format;
    const char* clip_one;
    const char* clip_two;
    const char* sidecar;
    const char* clips_content;
    const char* clips_structure;
    const char* root_content;
    const char* root_structure;
};

// A002R2EC holding Clips/A002C006.mov, Clips/A002C007.mov and Sidecar.txt.
const FolderValues REFERENCE[] = {
    {HashFormat::xxh128, "c5bdbe40608e8c88efbddf94b6eb16e6", "1ee0c15d435a5a48859f91f4fea56272",
     "0b896faab5bfc90aac106ad54009e1a7", "0d84ee01ec29e20836ca7433f0ba4cb0", "48146ee8059a321a8db85d9d608df6ce",
     "a5bc5f17d262c64ec59fcb16ec5d4463", "30274612bfc3ad0defc178f1adaa3163"},
    {HashFormat::xxh64, "e54f68576de09468", "a91f0608f14a392b", "9c5c7b23c33d6617", "8d34bd5386ed804a",
     "bc1be3db3d5b4313", "02842bfda0ffc56f", "657244b2a08ab3dd"},
    {HashFormat::md5, "783770f94bf8c88960d48d5057b2b164", "4d1c1b635c54eebfd058028833e193b4",
     "484f9aa616a89c1d736c549790806405", "3ac021b5bf2bef0769fbf8ab922888aa", "cab913363194e5f4100efc87215c936d",
     "0d2b9fcfdeee1c4b53e814d95e4c0b75", "4f1f806b18cb9c2c8c67ceef5966675f"},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of FolderValues. Without it a failing row would be shown as raw bytes.
void PrintTo(const FolderValues& values, std::ostream* out) { *out << format_name(values.format); }

class ReferenceFolder : public ::testing::TestWithParam<FolderValues> {};

TEST_P(ReferenceFolder, FileAndDirectoryHashesMatchTheReferenceTool) {
    const FolderValues& v = GetParam();
    EXPECT_EQ(hash_text(v.format, "clip one\n"), v.clip_one);
    EXPECT_EQ(hash_text(v.format, "clip two\n"), v.clip_two);
    EXPECT_EQ(hash_text(v.format, "sidecar\n"), v.sidecar);

    // The result is dereferenced at once, so the file digests in REFERENCE have to be well formed
    // for their format.
    const auto bytes = [&](const char* text) { return *digest_bytes(v.format, text); };
    // The hasher takes raw digest bytes, not text. They come from the reference values rather than
    // from hash_text, so a wrong file hash does not upset the directory checks as well.
    const std::vector<std::pair<std::string, std::string>> files = {{"Clips/A002C006.mov", bytes(v.clip_one)},
                                                                    {"Clips/A002C007.mov", bytes(v.clip_two)},
                                                                    {"Sidecar.txt", bytes(v.sidecar)}};
    TreeHasher flat(v.format);
    for (const auto& [path, digest] : files) flat.add_file(path, digest);
    const TreeHashes tree = flat.finish();
    // The folder is known only from the prefix of the two clip paths. The root is kept apart in
    // tree.root and does not count here.
    ASSERT_EQ(tree.folders.size(), 1u);
    EXPECT_EQ(digest_text(v.format, tree.folders.at("Clips").content), v.clips_content);
    EXPECT_EQ(digest_text(v.format, tree.folders.at("Clips").structure), v.clips_structure);
    EXPECT_EQ(digest_text(v.format, tree.root.content), v.root_content);
    EXPECT_EQ(digest_text(v.format, tree.root.structure), v.root_structure);

    // The same folder one level down, its files coming in another order: it hashes as the root did.
    TreeHasher nested(v.format);
    // Folder keys are whole paths from the root: Clips/A002C006.mov becomes
    // A002R2EC/Clips/A002C006.mov, which gives the two entries A002R2EC and A002R2EC/Clips.
    for (auto file = files.rbegin(); file != files.rend(); ++file) nested.add_file("A002R2EC/" + file->first, file->second);
    const TreeHashes deeper = nested.finish();
    ASSERT_EQ(deeper.folders.size(), 2u);
    EXPECT_EQ(digest_text(v.format, deeper.folders.at("A002R2EC/Clips").content), v.clips_content);
    EXPECT_EQ(digest_text(v.format, deeper.folders.at("A002R2EC").content), v.root_content);
    EXPECT_EQ(digest_text(v.format, deeper.folders.at("A002R2EC").structure), v.root_structure);
}

// The last argument names each instance after its format. GoogleTest wants these names unique, so
// two rows of one format would clash.
INSTANTIATE_TEST_SUITE_P(Formats, ReferenceFolder, ::testing::ValuesIn(REFERENCE),
                         [](const auto& info) { return std::string(format_name(info.param.format)); });

TEST(MhlHash, StreamingInPiecesEqualsOneUpdate) {
    const std::string data(10000, 'x');
    for (const auto format : {HashFormat::xxh128, HashFormat::xxh64, HashFormat::xxh3, HashFormat::md5,
                              HashFormat::sha1, HashFormat::c4}) {
        ContentHashes pieces({format});
        // Twelve pieces of 777 make 9324 bytes and a thirteenth brings the last 676. As 777 is no
        // multiple of 64, pieces also end inside the blocks that MD5 and SHA-1 work on.
        for (std::size_t i = 0; i < data.size(); i += 777) pieces.update(data.data() + i, std::min<std::size_t>(777, data.size() - i));
        EXPECT_EQ(pieces.texts().front().second, hash_text(format, data)) << format_name(format);
    }
}

TEST(MhlHash, EmptyInputAndC4) {
    EXPECT_EQ(hash_text(HashFormat::xxh128, ""), "99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(hash_text(HashFormat::c4, "abc"),
              "c45S4rnaTNWonxss1u8LzsaJdEph1AJhWUF4sh2waXKMsutyfAxg4ybUeuXVWS9HdNcEypmeXn8FZGonD4w1rj9DZp");
    EXPECT_EQ(hash_text(HashFormat::c4, ""),
              "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT");
    // An empty folder list hashes to the hash of no bytes.
    const TreeHashes empty = TreeHasher(HashFormat::xxh128, {"Empty"}).finish();
    // The folder is named to the constructor and gets no file, yet it must still appear in the
    // result.
    EXPECT_EQ(digest_text(HashFormat::xxh128, empty.folders.at("Empty").content), "99aa06d3014798d86001c324468d497f");
}

TEST(MhlHash, TextFormsRoundTripAndMalformedOnesAreRefused) {
    const std::string c4 = hash_text(HashFormat::c4, "abc");
    EXPECT_EQ(digest_text(HashFormat::c4, *digest_bytes(HashFormat::c4, c4)), c4);
    // Sixteen hex digits are half of what a 128-bit digest needs; the next case has the right
    // length but ends in a letter that is no hex digit.
    EXPECT_FALSE(digest_bytes(HashFormat::xxh128, "c5bdbe40608e8c88"));
    EXPECT_FALSE(digest_bytes(HashFormat::xxh64, "e54f68576de0946z"));
    // The prefix and the length are right here, but C4 is written in base 58, whose alphabet
    // leaves out the zero.
    EXPECT_FALSE(digest_bytes(HashFormat::c4, "c4" + std::string(88, '0')));
    EXPECT_EQ(format_named("XXH128"), HashFormat::xxh128);
    EXPECT_FALSE(format_named("sha256"));
    EXPECT_EQ(format_label(HashFormat::sha1), "SHA-1");
}

}  // namespace
}  // namespace veldan::reports
