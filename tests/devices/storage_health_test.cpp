// The destination check before a job: real folders, a file where a folder should be, and a small
// tmpfs that cannot take the selected data.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/storage_health.hpp"
#include "support/env_var.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::devices {
namespace {

using core::Json;
namespace fs = std::filesystem;

// The row without its timing, which no test can know.
Json without_latency(Json row) {
    // The row came in by value, so erasing the key leaves the caller's row whole. Type and sign
    // are checked first because the later comparison can no longer see the figure.
    EXPECT_TRUE(row["latency_ms"].is_number()) << row;
    EXPECT_GE(row["latency_ms"].get<double>(), 0.0);
    row.erase("latency_ms");
    return row;
}

// Builds the complete object, so an extra or missing key fails the comparison too. The writable
// field is expected to be null whatever the status, and free is a Json so that it can hold a
// number, null or a placeholder.
Json row(const std::string& path, bool exists, Json free, const char* status, const char* detail) {
    return Json{{"path", path}, {"exists", exists}, {"writable", nullptr}, {"free", free}, {"status", status},
                {"detail", detail}};
}

TEST(StorageHealth, ReportsEveryFolderInOrderAndWritesNothing) {
    testing::TempDir temp;
    fs::create_directories(temp / "backup");
    testing::write_file(temp / "file.txt", "x");
    // With HOME on the temporary folder, "~/backup" expands to the same folder as backup, and its
    // row must show the expanded path.
    testing::EnvVar home("HOME", temp.path().string());
    const std::string backup = (temp / "backup").string();

    // The required size is 0, so free space cannot decide a status here. Repeated folders each
    // keep their own row, and "//./" at the end is normalised away.
    const auto rows = check_destinations(
        {backup, (temp / "missing").string(), (temp / "file.txt").string(), backup + "//./", "~/backup", "", backup},
        0);
    // This has to stop the test on a mismatch, because the loop below uses the row index on a list
    // of seven expected rows.
    ASSERT_EQ(rows.size(), 7u);
    // Other tests write to the same disk meanwhile: the figure is only known to be there.
    const Json free = "bytes";
    // Only an unsigned number becomes the placeholder. A null stays null, so a reachable folder
    // without a figure still fails.
    const auto compared = [&](Json found) {
        if (found["free"].is_number_unsigned()) found["free"] = free;
        return without_latency(found);
    };
    const char* unreachable = "Pasta inacessível ou não encontrada.";
    // A regular file counts as not existing, just like a missing path, and an empty path stays
    // empty instead of turning into the current folder.
    const std::vector<Json> expected = {
        row(backup, true, free, "OK", "Pasta acessível"),
        row((temp / "missing").string(), false, nullptr, "ERRO", unreachable),
        row((temp / "file.txt").string(), false, nullptr, "ERRO", unreachable),
        row(backup, true, free, "OK", "Pasta acessível"),
        row(backup, true, free, "OK", "Pasta acessível"),
        row("", false, nullptr, "ERRO", unreachable),
        row(backup, true, free, "OK", "Pasta acessível"),
    };
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(compared(rows[i]), expected[i]) << i;
    EXPECT_EQ(testing::list_tree(temp / "backup"), std::vector<std::string>{});
    EXPECT_TRUE(check_destinations({}, 100).empty());
}

TEST(StorageHealth, AVolumeTooSmallForTheSelectionIsAnErrorWithItsFreeSpace) {
    testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const std::string folder = disk.path().string();
    // On a 1 MiB volume 4096 bytes fit, and this first row also supplies the free figure that the
    // next check goes just beyond.
    const Json enough = check_destinations({folder}, 4096)[0];
    EXPECT_EQ(enough["status"], "OK");
    const std::uint64_t free = enough["free"];
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, 1u << 20);

    // One byte more than the free space is the smallest request that must fail. The figure can be
    // compared exactly because the mount belongs to this test and nothing is written between the
    // two checks.
    const Json short_of_room = without_latency(check_destinations({folder}, free + 1)[0]);
    EXPECT_EQ(short_of_room, row(folder, true, free, "ERRO", "Espaço insuficiente para os dados selecionados."));

    // After a write as large as the whole free figure, a job that needs 0 bytes is still accepted.
    testing::write_file(disk.path() / "fill", std::string(free, 'f'));
    EXPECT_EQ(check_destinations({folder}, 0)[0]["status"], "OK");
}

TEST(StorageHealth, AFolderOnAReadOnlyFileSystemIsAnErrorWithItsFreeSpace) {
    testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    ASSERT_EQ(disk.make_read_only(), "");
    const std::string folder = disk.path().string();
    // Both sizes must give the read-only error, so the answer does not depend on how much data was
    // selected.
    for (const std::uint64_t required : {std::uint64_t{0}, std::uint64_t{4096}}) {
        const Json checked = without_latency(check_destinations({folder}, required)[0]);
        // The figure is copied into the expected row below and so compared with itself; this line
        // is what proves that it is a number.
        ASSERT_TRUE(checked["free"].is_number_unsigned()) << checked;
        EXPECT_EQ(checked, row(folder, true, checked["free"], "ERRO",
                               "Não é possível gravar nesta pasta: sistema de arquivos somente leitura (Read-only "
                               "file system)."));
    }
}

// A folder on a mount that stopped answering (its driver frozen, as a network share whose server
// went away) is reported as unreachable within the row's time limit instead of holding the page.
TEST(StorageHealth, AFolderThatStopsAnsweringIsUnreachableWithinTheLimit) {
    testing::ExfatImage share;
    if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
    fs::create_directories(share.path() / "backup");
    const std::string folder = (share.path() / "backup/evento").string();
    // The folder is created before this point because a call into the mount would block once the
    // driver is stopped.
    ASSERT_EQ(share.signal_driver(SIGSTOP), "");
    // Resumes the driver on every way out, including a failed ASSERT. Being declared after share,
    // it is destroyed first, so the image is cleaned up with its driver running.
    struct Thaw {
        testing::ExfatImage& image;
        ~Thaw() { image.signal_driver(SIGCONT); }
    } thaw{share};

    const auto started = std::chrono::steady_clock::now();
    // The limit is 300 ms and the bound below is 5 s, which leaves room for a busy machine. A
    // check that waited for the driver would not return at all, since only the end of the test
    // resumes it.
    const auto rows = check_destinations({folder}, 0, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(without_latency(rows[0]), row(folder, false, nullptr, "ERRO", "Pasta inacessível ou não encontrada."));
}

}  // namespace
}  // namespace veldan::devices
