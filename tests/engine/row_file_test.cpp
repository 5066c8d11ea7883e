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
    for (const fs::path& where : {folder.path(), fs::path()}) {
        SCOPED_TRACE(where.empty() ? "in memory" : "on disk");
        RowFile rows(where);
        std::vector<Json> expected;
        for (int n = 0; n < 300; ++n) {
            rows.append(row(n));
            expected.push_back(row(n));
            if (n == 100) {
                EXPECT_EQ(read_back(rows).size(), 101U) << "reading does not end the appending";
            }
        }
        EXPECT_EQ(rows.size(), 300U);
        EXPECT_EQ(read_back(rows), expected);
        EXPECT_EQ(read_back(rows), expected);
        EXPECT_EQ(entries(folder.path()), 0U) << "the file has no name in the folder";
    }
}

TEST(RowFile, AFolderThatCannotTakeTheFileKeepsTheRowsInMemory) {
    veldan::testing::TempDir folder;
    RowFile rows(folder / "nao-existe");
    rows.append(row(1));
    EXPECT_EQ(read_back(rows), std::vector<Json>{row(1)});
}

TEST(RowFile, ADiskThatFillsUpMovesTheRowsToMemoryAndLosesNone) {
    veldan::testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    RowFile rows(disk.path());
    {
        std::ofstream filler(disk.path() / "enchimento", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        for (int n = 0; n < 15; ++n) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<Json> expected;
    for (int n = 0; n < 2000; ++n) {
        rows.append(row(n));
        expected.push_back(row(n));
    }
    EXPECT_EQ(read_back(rows), expected);
}

}  // namespace
}  // namespace veldan::engine
