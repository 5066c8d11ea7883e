// The rows of a run's long lists kept on disk: they come back whole and in order, leave no file
// behind, and a disk that fills up moves them to memory without losing one.
#include "engine/row_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::engine {
namespace {

using core::Json;
namespace fs = std::filesystem;

Json row(int n) {
    // Text that a line-based file must survive: line breaks, quotes, accents, a large integer.
    return Json{{"relative", "DCIM/ação \"" + std::to_string(n) + "\"\nfim.JPG"},
                {"size", n},
                {"modified_ns", 1'700'000'000'123'456'789LL + n},
                {"destinations", Json{{"/mnt/a", Json{{"status", "ok"}}}}}};
}

// Takes the rows as const: reading changes nothing the caller can see and can be repeated.
std::vector<Json> read_back(const RowFile& rows) {
    std::vector<Json> out;
    rows.for_each([&](const Json& one) { out.push_back(one); });
    return out;
}

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(RowFile, RowsComeBackInOrderAsOftenAsAskedAndLeaveNoFile) {
    veldan::testing::TempDir folder;
    // An empty path selects memory, so the same checks run on both kinds of storage.
    for (const fs::path& where : {folder.path(), fs::path()}) {
        SCOPED_TRACE(where.empty() ? "in memory" : "on disk");
        RowFile rows(where);
        std::vector<Json> expected;
        for (int n = 0; n < 300; ++n) {
            rows.append(row(n));
            expected.push_back(row(n));
            // Rows 0 to 100 make 101. The remaining 199 are appended after this reading and must
            // still land at the end.
            if (n == 100) {
                EXPECT_EQ(read_back(rows).size(), 101U) << "reading does not end the appending";
            }
        }
        EXPECT_EQ(rows.size(), 300U);
        EXPECT_EQ(read_back(rows), expected);
        EXPECT_EQ(read_back(rows), expected);
        // Counted while `rows` is still alive, so the file is nameless during use and not merely
        // removed at the end.
        EXPECT_EQ(entries(folder.path()), 0U) << "the file has no name in the folder";
    }
}

TEST(RowFile, RowsComeBackAsTheSameTextWhateverTheirValues) {
    veldan::testing::TempDir folder;
    // The largest unsigned and lowest signed 64-bit integers, a nul character, an empty key and
    // fractions that are easily rounded.
    const std::vector<Json> written = {
        Json::parse(R"({"size": 18446744073709551615, "offset": -9223372036854775808, "ratio": 0.1})"),
        Json::parse(R"({"z": null, "a": true, "m": false, "empty": {}, "none": [], "nested": [[1, -2], {"b": 1.5e300}]})"),
        Json::parse(R"({"text": "tab\t nul\u0000 ção 日本 \ud83d\ude00", "": ""})"),
        Json::parse(R"({"whole": 3.0, "small": 1e-7, "signed": -0.0})"),
    };
    for (const fs::path& where : {folder.path(), fs::path()}) {
        SCOPED_TRACE(where.empty() ? "in memory" : "on disk");
        RowFile rows(where);
        for (const auto& one : written) rows.append(one);
        std::vector<std::string> texts;
        // Texts are compared and not values, because 3.0 equals 3 and -0.0 equals 0.0 as numbers;
        // only the text shows such a change.
        rows.for_each([&](const Json& one) { texts.push_back(core::json_compact(one)); });
        ASSERT_EQ(texts.size(), written.size());
        for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(texts[i], core::json_compact(written[i]));
    }
}

TEST(RowFile, AFolderThatCannotTakeTheFileKeepsTheRowsInMemory) {
    veldan::testing::TempDir folder;
    // The folder does not exist. Neither the constructor nor the append may throw; the rows go to
    // memory.
    RowFile rows(folder / "nao-existe");
    rows.append(row(1));
    EXPECT_EQ(read_back(rows), std::vector<Json>{row(1)});
}

TEST(RowFile, ADiskThatFillsUpMovesTheRowsToMemoryAndLosesNone) {
    veldan::testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    // Created before the disk is filled, so the rows begin on disk and run out of space on the
    // way.
    RowFile rows(disk.path());
    {
        std::ofstream filler(disk.path() / "enchimento", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        // 15 blocks of 64 KiB take 960 KiB of the 1 MiB, leaving at most 64 KiB. The inner scope
        // closes the stream, so its data is written out before the rows follow.
        for (int n = 0; n < 15; ++n) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<Json> expected;
    // Each row is over 100 bytes as JSON text, so 2000 of them need more than 200,000 bytes, well
    // beyond the space left.
    for (int n = 0; n < 2000; ++n) {
        rows.append(row(n));
        expected.push_back(row(n));
    }
    EXPECT_EQ(read_back(rows), expected);
}

}  // namespace
}  // namespace veldan::engine
