#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/env_var.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::core::fs {

// Names a Status parameter in failure messages (found by GoogleTest through its namespace).
void PrintTo(const Status& status, std::ostream* out) {
    *out << "modified_ns " << status.modified_ns << ", accessed_ns " << status.accessed_ns << ", mode 0"
         << std::oct << status.mode << std::dec;
}

namespace {

namespace support = veldan::testing;
using std::filesystem::create_directory_symlink;
using std::filesystem::create_symlink;

// The errno of the std::system_error that `action` throws, or 0 when it throws nothing.
template <typename Action>
int errno_of(Action&& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// Bytes whose value depends on the position, so a dropped, repeated or shifted block shows.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return out;
}

ino_t inode_of(const Path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Everything below `root`, with the bytes of files and the text of links, to prove that
// an operation left a folder exactly as it was.
std::map<std::string, std::string> snapshot(const Path& root) {
    std::map<std::string, std::string> out;
    for (const auto& relative : support::list_tree(root)) {
        const Path path = root / relative;
        if (std::filesystem::is_symlink(path)) {
            out[relative] = "link to " + std::filesystem::read_symlink(path).string();
        } else if (std::filesystem::is_regular_file(path)) {
            out[relative] = "file " + support::read_file(path);
        } else {
            out[relative] = "folder or special";
        }
    }
    return out;
}

#define SKIP_UNLESS_MOUNTED(mount) \
    if (!(mount).skip_reason().empty()) GTEST_SKIP() << (mount).skip_reason()

class FsTest : public ::testing::Test {
protected:
    support::TempDir dir;
};

// ---- status -------------------------------------------------------------------------

TEST_F(FsTest, StatusTellsFilesFoldersAndSpecialFilesApart) {
    support::write_file(dir / "a.jpg", "12345");
    std::filesystem::permissions(dir / "a.jpg", std::filesystem::perms(0640));
    support::make_fifo(dir / "pipe");

    const Status file = core::fs::status(dir / "a.jpg");
    EXPECT_EQ(file.kind, Kind::regular);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.mode, 0640u);
    EXPECT_GT(file.modified_ns, 0);
    EXPECT_EQ(core::fs::status(dir.path()).kind, Kind::directory);
    // Opening a FIFO for reading blocks until a writer comes, so it must be recognised first.
    EXPECT_EQ(core::fs::status(dir / "pipe").kind, Kind::other);
    EXPECT_EQ(core::fs::status(dir / "missing").kind, Kind::missing);
    EXPECT_EQ(core::fs::status(dir / "a.jpg" / "below-a-file").kind, Kind::missing);
}

TEST_F(FsTest, StatusFollowsLinksOnlyWhenAsked) {
    support::write_file(dir / "target.jpg", "12345");
    std::filesystem::create_directory(dir / "folder");
    create_symlink(dir / "target.jpg", dir / "link.jpg");
    create_directory_symlink(dir / "folder", dir / "folder-link");
    create_symlink(dir / "nowhere", dir / "broken");

    EXPECT_EQ(core::fs::status(dir / "link.jpg").kind, Kind::regular);
    EXPECT_EQ(core::fs::status(dir / "link.jpg").size, 5u);
    EXPECT_EQ(core::fs::status(dir / "folder-link").kind, Kind::directory);
    EXPECT_EQ(core::fs::status(dir / "broken").kind, Kind::missing);

    EXPECT_EQ(core::fs::status(dir / "link.jpg", false).kind, Kind::symlink);
    EXPECT_EQ(core::fs::status(dir / "folder-link", false).kind, Kind::symlink);
    EXPECT_EQ(core::fs::status(dir / "broken", false).kind, Kind::symlink);

    EXPECT_TRUE(is_link(dir / "link.jpg"));
    EXPECT_TRUE(is_link(dir / "folder-link"));
    EXPECT_TRUE(is_link(dir / "broken"));
    EXPECT_FALSE(is_link(dir / "target.jpg"));
    EXPECT_FALSE(is_link(dir / "missing"));

    EXPECT_TRUE(exists_no_follow(dir / "broken"));
    EXPECT_FALSE(exists_no_follow(dir / "missing"));
}

TEST_F(FsTest, StatusThrowsOnFailuresOtherThanAMissingName) {
    create_symlink(dir / "b", dir / "a");
    create_symlink(dir / "a", dir / "b");
    EXPECT_EQ(errno_of([&] { core::fs::status(dir / "a", true); }), ELOOP);
    EXPECT_EQ(core::fs::status(dir / "a", false).kind, Kind::symlink);
}

TEST_F(FsTest, ExistingStatusRefusesMissingNamesAndBrokenLinks) {
    create_symlink(dir / "nowhere", dir / "broken");
    EXPECT_EQ(errno_of([&] { existing_status(dir / "missing"); }), ENOENT);
    EXPECT_EQ(errno_of([&] { existing_status(dir / "broken"); }), ENOENT);
    support::write_file(dir / "a", "xy");
    EXPECT_EQ(existing_status(dir / "a").size, 2u);
}

// ---- files --------------------------------------------------------------------------

TEST_F(FsTest, CreateExclusiveRefusesAnyExistingName) {
    support::write_file(dir / "file", "original");
    std::filesystem::create_directory(dir / "folder");
    create_symlink(dir / "would-be-created", dir / "dangling");
    create_symlink(dir / "file", dir / "link-to-file");
    const auto before = snapshot(dir.path());

    for (const char* name : {"file", "folder", "dangling", "link-to-file"}) {
        EXPECT_EQ(errno_of([&] { File::create_exclusive(dir / name); }), EEXIST) << name;
    }
    // A planted link must not lead the creation anywhere else either.
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(FsTest, FilesWriteReadAndReportTheirSize) {
    File out = File::create_exclusive(dir / "new.part");
    const std::string bytes = pattern(10000);
    out.write_all(bytes.data(), bytes.size());
    out.sync();
    EXPECT_EQ(out.status().size, bytes.size());
    out.evict_cache();
    out.close();
    EXPECT_FALSE(out.is_open());

    File in = File::open_read(dir / "new.part");
    std::string read(4096, '\0');
    std::string whole;
    std::vector<std::size_t> counts;
    for (std::size_t n; (n = in.read(read.data(), read.size())) > 0;) {
        counts.push_back(n);
        whole.append(read.data(), n);
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(whole, bytes);
}

TEST_F(FsTest, DirectFilesTakeAlignedBlocksUnalignedPiecesAndFullDisks) {
    // Aligned blocks from page-aligned memory may bypass the cache; an odd tail, an odd
    // address and a file system without direct I/O (tmpfs) must still land byte for byte.
    std::vector<std::filesystem::path> folders = {dir.path()};
    support::TmpfsMount small(1 << 20);
    if (small.skip_reason().empty()) folders.push_back(small.path());
    for (const auto& folder : folders) {
        void* page = nullptr;
        ASSERT_EQ(posix_memalign(&page, 4096, 3 * 4096), 0);
        std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(page), &std::free);
        const std::string bytes = pattern(3 * 4096);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        {
            File out = File::create_exclusive_direct(folder / "d.part");
            out.write_all(block.get(), 2 * 4096);
            out.write_all(block.get() + 2 * 4096, 100);
            out.write_all(block.get() + 1, 4096);
            out.sync();
            out.close();
        }
        EXPECT_EQ(support::read_file(folder / "d.part"),
                  bytes.substr(0, 2 * 4096) + bytes.substr(2 * 4096, 100) + bytes.substr(1, 4096))
            << folder;
        EXPECT_THROW(File::create_exclusive_direct(folder / "d.part"), std::system_error);
    }
    if (folders.size() == 2) {
        File full = File::create_exclusive_direct(small.path() / "full.part");
        const std::string big(2 << 20, 'x');
        EXPECT_THROW(full.write_all(big.data(), big.size()), std::system_error);
    }
}

TEST_F(FsTest, TruncateAndAppendKeepTheirPromises) {
    support::write_file(dir / "journal", "line 1\n");
    {
        File append = File::open_append(dir / "journal");
        append.write_all("line 2\n", 7);
    }
    EXPECT_EQ(support::read_file(dir / "journal"), "line 1\nline 2\n");
    {
        File truncate = File::create_truncate(dir / "journal");
        truncate.write_all("x", 1);
    }
    EXPECT_EQ(support::read_file(dir / "journal"), "x");
}

TEST_F(FsTest, MovedFileHandsOverItsDescriptor) {
    File first = File::create_exclusive(dir / "a");
    File second = std::move(first);
    EXPECT_FALSE(first.is_open());
    ASSERT_TRUE(second.is_open());
    second.write_all("ok", 2);
    first = std::move(second);
    first.close();
    EXPECT_EQ(support::read_file(dir / "a"), "ok");
}

TEST_F(FsTest, OpeningAMissingFileThrowsWithTheSystemCode) {
    EXPECT_EQ(errno_of([&] { File::open_read(dir / "missing"); }), ENOENT);
    EXPECT_EQ(errno_of([&] { File::create_exclusive(dir / "no-folder" / "a"); }), ENOENT);
}

// ---- folders ------------------------------------------------------------------------

TEST_F(FsTest, MakeDirectoryAcceptsOnlyAFolderAtTheName) {
    make_directory(dir / "DCIM");
    EXPECT_EQ(core::fs::status(dir / "DCIM").kind, Kind::directory);
    EXPECT_NO_THROW(make_directory(dir / "DCIM"));
    support::write_file(dir / "file", "x");
    EXPECT_EQ(errno_of([&] { make_directory(dir / "file"); }), EEXIST);
    EXPECT_EQ(errno_of([&] { make_directory(dir / "missing" / "child"); }), ENOENT);
}

TEST_F(FsTest, MakeDirectoriesCreatesParentsButNeverThroughAFile) {
    make_directories(dir / "a" / "b" / "c");
    EXPECT_EQ(core::fs::status(dir / "a" / "b" / "c").kind, Kind::directory);
    EXPECT_NO_THROW(make_directories(dir / "a" / "b" / "c"));
    support::write_file(dir / "file", "x");
    EXPECT_NE(errno_of([&] { make_directories(dir / "file"); }), 0);
    EXPECT_NE(errno_of([&] { make_directories(dir / "file" / "child"); }), 0);
    EXPECT_EQ(support::read_file(dir / "file"), "x");
}

TEST_F(FsTest, SyncDirectoryWantsAnExistingFolder) {
    EXPECT_NO_THROW(sync_directory(dir.path()));
    EXPECT_EQ(errno_of([&] { sync_directory(dir / "missing"); }), ENOENT);
    support::write_file(dir / "file", "x");
    EXPECT_EQ(errno_of([&] { sync_directory(dir / "file"); }), ENOTDIR);
}

TEST_F(FsTest, RemoveQuietlyRemovesTheNameNeverALinksTarget) {
    support::write_file(dir / "target", "keep");
    create_symlink(dir / "target", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    remove_quietly(dir / "link");
    remove_quietly(dir / "missing");
    remove_quietly(dir / "folder");
    EXPECT_EQ(support::list_tree(dir.path()), (std::vector<std::string>{"folder", "target"}));
    EXPECT_EQ(support::read_file(dir / "target"), "keep");
}

// ---- publication --------------------------------------------------------------------

TEST_F(FsTest, PublishLinksThePartialFileUnderTheTargetName) {
    const std::string bytes = pattern(BLOCK_SIZE + 17);
    support::write_file(dir / "IMG_0001.JPG.part", bytes);
    EXPECT_EQ(publish_no_replace(dir / "IMG_0001.JPG.part", dir / "IMG_0001.JPG"), Published::linked);
    EXPECT_EQ(inode_of(dir / "IMG_0001.JPG"), inode_of(dir / "IMG_0001.JPG.part"));
    EXPECT_EQ(support::read_file(dir / "IMG_0001.JPG"), bytes);
}

struct Occupant {
    const char* what;
    std::function<void(const Path& target, const Path& elsewhere)> plant;
};

// Whatever already holds the target name (a file, a link that leads elsewhere, a folder),
// publication reports it and leaves every byte and every name as it was.
TEST_F(FsTest, PublishNeverReplacesWhatHoldsTheName) {
    const std::vector<Occupant> occupants = {
        {"a file with other bytes", [](const Path& target, const Path&) { support::write_file(target, "older copy"); }},
        {"a dangling link", [](const Path& target, const Path& elsewhere) { create_symlink(elsewhere, target); }},
        {"a link to a file",
         [](const Path& target, const Path& elsewhere) {
             support::write_file(elsewhere, "someone else's");
             create_symlink(elsewhere, target);
         }},
        {"a folder", [](const Path& target, const Path&) { std::filesystem::create_directory(target); }},
    };
    for (const auto& occupant : occupants) {
        SCOPED_TRACE(occupant.what);
        support::TempDir case_dir;
        support::write_file(case_dir / "A.JPG.part", "new bytes");
        occupant.plant(case_dir / "A.JPG", case_dir / "elsewhere");
        const auto before = snapshot(case_dir.path());
        EXPECT_EQ(publish_no_replace(case_dir / "A.JPG.part", case_dir / "A.JPG"), Published::target_exists);
        EXPECT_EQ(snapshot(case_dir.path()), before);
    }
}

TEST_F(FsTest, PublishOfAMissingPartialFileCreatesNothing) {
    EXPECT_EQ(errno_of([&] { publish_no_replace(dir / "gone.part", dir / "A.JPG"); }), ENOENT);
    EXPECT_TRUE(support::list_tree(dir.path()).empty());
}

// A partial file always lies beside its target; across file systems nothing is published.
TEST(FsMounts, PublishAcrossFileSystemsCreatesNothing) {
    support::TmpfsMount disk(16 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    support::TempDir source;
    const std::string bytes = pattern(BLOCK_SIZE + 123);
    support::write_file(source / "A.MOV.part", bytes);

    EXPECT_EQ(errno_of([&] { publish_no_replace(source / "A.MOV.part", disk.path() / "A.MOV"); }), EXDEV);
    EXPECT_TRUE(support::list_tree(disk.path()).empty());
    EXPECT_EQ(support::read_file(source / "A.MOV.part"), bytes);
}

TEST(FsMounts, WritingToAFullDiskThrowsENOSPC) {
    support::TmpfsMount disk(1 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    File out = File::create_exclusive(disk.path() / "big.part");
    const std::string bytes = pattern(2 << 20);
    EXPECT_EQ(errno_of([&] { out.write_all(bytes.data(), bytes.size()); }), ENOSPC);
}

TEST(FsMounts, FreeBytesFollowsWhatIsWritten) {
    constexpr std::uint64_t SIZE = 4 << 20;
    support::TmpfsMount disk(SIZE);
    SKIP_UNLESS_MOUNTED(disk);
    const std::uint64_t empty = free_bytes(disk.path());
    EXPECT_LE(empty, SIZE);
    EXPECT_GE(empty, SIZE - (64 << 10));
    support::write_file(disk.path() / "a", pattern(1 << 20));
    EXPECT_LE(free_bytes(disk.path()), empty - (1 << 20));
    EXPECT_EQ(errno_of([&] { free_bytes(disk.path() / "missing"); }), ENOENT);
}

TEST(FsMounts, SpaceGivesTheSizeAndWhatCanBeWritten) {
    constexpr std::uint64_t SIZE = 4 << 20;
    support::TmpfsMount disk(SIZE);
    SKIP_UNLESS_MOUNTED(disk);
    const Space space = core::fs::volume_space(disk.path());
    EXPECT_EQ(space.total, SIZE);
    EXPECT_EQ(space.available, free_bytes(disk.path()));
    EXPECT_EQ(errno_of([&] { core::fs::volume_space(disk.path() / "missing"); }), ENOENT);
}

// Root may write into any folder, whatever its permission bits; only a read-only mount stops it.
TEST(FsMounts, AFolderOnAReadOnlyFileSystemRefusesWrites) {
    support::TmpfsMount disk(1 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    std::filesystem::create_directory(disk.path() / "backup");
    EXPECT_EQ(write_refusal(disk.path() / "backup"), 0);
    ASSERT_EQ(disk.make_read_only(), "");
    EXPECT_EQ(write_refusal(disk.path()), EROFS);
    EXPECT_EQ(write_refusal(disk.path() / "backup"), EROFS);
    EXPECT_EQ(write_refusal(disk.path() / "missing"), ENOENT);
}

// What the copy fallback and the engine's exFAT tests rely on.
TEST(Exfat, HasNoHardLinksAndIgnoresLetterCase) {
    support::ExfatImage card;
    SKIP_UNLESS_MOUNTED(card);
    support::write_file(card.path() / "a.txt", "hi");
    const int linked = ::link((card.path() / "a.txt").c_str(), (card.path() / "b.txt").c_str());
    const int code = errno;
    EXPECT_EQ(linked, -1);
    EXPECT_EQ(code, EPERM);
    EXPECT_EQ(support::read_file(card.path() / "A.TXT"), "hi");
    EXPECT_TRUE(exists_no_follow(card.path() / "A.Txt"));
}

// Without hard links the partial file takes the name itself: no second copy is written, so
// a disk with room for one copy only still takes it.
TEST(Exfat, PublishRenamesWhereHardLinksAreMissing) {
    support::ExfatImage card(64ULL << 20);
    SKIP_UNLESS_MOUNTED(card);
    const std::string bytes = pattern(40 << 20);
    support::write_file(card.path() / "C0001.MP4.part", bytes);

    EXPECT_EQ(publish_no_replace(card.path() / "C0001.MP4.part", card.path() / "C0001.MP4"), Published::renamed);
    EXPECT_EQ(support::list_tree(card.path()), std::vector<std::string>{"C0001.MP4"});
    EXPECT_TRUE(support::read_file(card.path() / "C0001.MP4") == bytes);
}

TEST(Exfat, PublishNeverReplacesANameThatDiffersOnlyInCase) {
    support::ExfatImage card;
    SKIP_UNLESS_MOUNTED(card);
    support::write_file(card.path() / "A001.MP4", "older copy");
    support::write_file(card.path() / "a001.mp4.part", "new bytes");
    const auto before = snapshot(card.path());

    EXPECT_EQ(publish_no_replace(card.path() / "a001.mp4.part", card.path() / "a001.mp4"), Published::target_exists);
    EXPECT_EQ(publish_no_replace(card.path() / "a001.mp4.part", card.path() / "A001.MP4"), Published::target_exists);
    EXPECT_EQ(snapshot(card.path()), before);
}

// A process that dies while it publishes (power cut, kill) must leave under the final name
// either nothing or the whole file: a truncated copy there would pass for an earlier backup.
// The publishing child is killed the moment the name appears in the folder.
TEST(Exfat, PublicationKilledWhenTheNameAppearsLeavesNothingOrTheWholeFile) {
    support::ExfatImage card(96ULL << 20);
    SKIP_UNLESS_MOUNTED(card);
    const std::string bytes = pattern(24 << 20);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "C000" + std::to_string(round) + ".MP4";
        const Path part = card.path() / (name + ".part");
        support::write_file(part, bytes);

        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, card.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                publish_no_replace(part, card.path() / name);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        alignas(inotify_event) char events[4096];
        bool appeared = false;
        while (!appeared) {
            const ssize_t n = ::read(watch, events, sizeof events);
            ASSERT_GT(n, 0);
            for (char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name == event->name) appeared = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(watch);

        const Status published = core::fs::status(card.path() / name, false);
        if (published.kind != Kind::missing) {
            EXPECT_EQ(published.size, bytes.size());
            EXPECT_TRUE(support::read_file(card.path() / name) == bytes) << "the published bytes differ";
        }
    }
}

// Where the rename has to test the name first, two publications of one name at the same
// moment (two engines, or two names that differ only in case) must still never replace.
TEST(Exfat, PublicationsRacingForOneNameLeaveTheFirstOneWhole) {
    support::ExfatImage card;
    SKIP_UNLESS_MOUNTED(card);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const Path folder = card.path() / std::to_string(round);
        support::write_file(folder / "a.part", "bytes of the upper-case file");
        support::write_file(folder / "b.part", "the other file");
        std::array<Published, 2> outcomes{};
        std::barrier start(2);
        std::thread other([&] {
            start.arrive_and_wait();
            outcomes[1] = publish_no_replace(folder / "b.part", folder / "img.jpg");
        });
        start.arrive_and_wait();
        outcomes[0] = publish_no_replace(folder / "a.part", folder / "IMG.JPG");
        other.join();

        ASSERT_EQ(std::count(outcomes.begin(), outcomes.end(), Published::renamed), 1);
        const bool first_won = outcomes[0] == Published::renamed;
        EXPECT_EQ(support::read_file(folder / "IMG.JPG"), first_won ? "bytes of the upper-case file" : "the other file");
        EXPECT_EQ(support::read_file(folder / (first_won ? "b.part" : "a.part")),
                  first_won ? "the other file" : "bytes of the upper-case file");
        EXPECT_EQ(support::list_tree(folder).size(), 2u);
    }
}

// ---- renames ------------------------------------------------------------------------

TEST_F(FsTest, ReplacePutsTheNewFileInPlaceInOneStep) {
    support::write_file(dir / "report.json", "old");
    support::write_file(dir / "report.json.tmp", "new");
    replace(dir / "report.json.tmp", dir / "report.json");
    EXPECT_EQ(support::list_tree(dir.path()), (std::vector<std::string>{"report.json"}));
    EXPECT_EQ(support::read_file(dir / "report.json"), "new");
}

TEST_F(FsTest, RenameNoReplaceRefusesAnExistingTarget) {
    support::write_file(dir / "a", "mine");
    support::write_file(dir / "b", "theirs");
    EXPECT_EQ(errno_of([&] { rename_no_replace(dir / "a", dir / "b"); }), EEXIST);
    EXPECT_EQ(support::read_file(dir / "a"), "mine");
    EXPECT_EQ(support::read_file(dir / "b"), "theirs");
    rename_no_replace(dir / "a", dir / "c");
    EXPECT_EQ(support::list_tree(dir.path()), (std::vector<std::string>{"b", "c"}));
}

// exfat-fuse refuses the no-replace flag of rename; the refusal must still hold there.
TEST(Exfat, RenameNoReplaceRefusesAnExistingTargetInAnyCase) {
    support::ExfatImage card;
    SKIP_UNLESS_MOUNTED(card);
    support::write_file(card.path() / "C0001.MP4", "diverging copy");
    support::write_file(card.path() / "TAKEN", "someone else's");

    EXPECT_EQ(errno_of([&] { rename_no_replace(card.path() / "C0001.MP4", card.path() / "TAKEN"); }), EEXIST);
    EXPECT_EQ(errno_of([&] { rename_no_replace(card.path() / "C0001.MP4", card.path() / "taken"); }), EEXIST);
    EXPECT_EQ(support::read_file(card.path() / "TAKEN"), "someone else's");

    rename_no_replace(card.path() / "C0001.MP4", card.path() / "C0001.MP4.aside");
    EXPECT_EQ(support::list_tree(card.path()), (std::vector<std::string>{"C0001.MP4.aside", "TAKEN"}));
    EXPECT_EQ(support::read_file(card.path() / "C0001.MP4.aside"), "diverging copy");
}

// ---- whole-file text ---------------------------------------------------------------

TEST_F(FsTest, ReadTextReadsTheWholeFile) {
    const std::string bytes = pattern(200000);
    support::write_file(dir / "big", bytes);
    EXPECT_EQ(read_text(dir / "big"), bytes);
    EXPECT_EQ(errno_of([&] { read_text(dir / "missing"); }), ENOENT);
}

TEST_F(FsTest, WriteTextAtomicReplacesTheTargetAndLeavesNoTemporary) {
    write_text_atomic(dir / "VELDAN_REPORT.json", dir / "VELDAN_REPORT.json.tmp-0123456789ab", "first");
    EXPECT_EQ(read_text(dir / "VELDAN_REPORT.json"), "first");
    write_text_atomic(dir / "VELDAN_REPORT.json", dir / "VELDAN_REPORT.json.tmp-0123456789ab", "second");
    EXPECT_EQ(read_text(dir / "VELDAN_REPORT.json"), "second");
    EXPECT_EQ(support::list_tree(dir.path()), (std::vector<std::string>{"VELDAN_REPORT.json"}));
}

// A report that cannot be written whole must leave the previous one readable.
TEST(FsMounts, WriteTextAtomicOnAFullDiskKeepsThePreviousTarget) {
    support::TmpfsMount disk(1 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    const Path target = disk.path() / "VELDAN_REPORT.json";
    support::write_file(target, "previous");
    EXPECT_EQ(errno_of([&] { write_text_atomic(target, disk.path() / "VELDAN_REPORT.json.tmp-1", pattern(2 << 20)); }),
              ENOSPC);
    EXPECT_EQ(support::read_file(target), "previous");
    EXPECT_EQ(support::list_tree(disk.path()), (std::vector<std::string>{"VELDAN_REPORT.json"}));
}

// A NUL inside a name would end it early at the system call and name another file.
TEST_F(FsTest, PathsWithAnEmbeddedNulAreRefused) {
    support::write_file(dir / "a", "keep");
    const Path cut = dir / std::string("a\0.part", 7);
    EXPECT_THROW(core::fs::status(cut, true), std::invalid_argument);
    EXPECT_THROW(File::create_truncate(cut), std::invalid_argument);
    EXPECT_THROW(publish_no_replace(dir / "a", cut), std::invalid_argument);
    EXPECT_EQ(support::read_file(dir / "a"), "keep");
    EXPECT_EQ(support::list_tree(dir.path()), (std::vector<std::string>{"a"}));
}

// ---- times and permissions ----------------------------------------------------------

class SetTimesAndMode : public FsTest, public ::testing::WithParamInterface<Status> {};

TEST_P(SetTimesAndMode, CopiesNanosecondsAndPermissionBits) {
    support::write_file(dir / "copy", "x");
    set_times_and_mode(dir / "copy", GetParam());
    const Status copied = existing_status(dir / "copy");
    EXPECT_EQ(copied.modified_ns, GetParam().modified_ns);
    EXPECT_EQ(copied.accessed_ns, GetParam().accessed_ns);
    EXPECT_EQ(copied.mode, GetParam().mode);
}

Status times(std::int64_t modified_ns, std::int64_t accessed_ns, unsigned mode) {
    Status out;
    out.kind = Kind::regular;
    out.modified_ns = modified_ns;
    out.accessed_ns = accessed_ns;
    out.mode = mode;
    return out;
}

// Files dated before 1970 exist (a camera with a reset clock, old archives): their times
// are negative and still have to come out exact.
INSTANTIATE_TEST_SUITE_P(Times, SetTimesAndMode,
                         ::testing::Values(times(1700000000123456789, 1600000000987654321, 0640),
                                           times(0, 999999999, 0444), times(-1500000000, -1, 0600),
                                           times(-86400000000001, -999999999, 0755)));

TEST_F(FsTest, SetTimesAndModeOnAMissingFileThrows) {
    EXPECT_EQ(errno_of([&] { set_times_and_mode(dir / "missing", times(0, 0, 0644)); }), ENOENT);
}

// ---- path resolution ----------------------------------------------------------------

TEST_F(FsTest, ResolveExistingGivesTheRealAbsolutePath) {
    support::write_file(dir / "real" / "a.jpg", "x");
    create_directory_symlink(dir / "real", dir / "link");
    const Path real = std::filesystem::canonical(dir / "real");
    EXPECT_EQ(resolve_existing((dir / "link" / "a.jpg").string()), real / "a.jpg");
    EXPECT_EQ(resolve_existing((dir / "link" / ".." / "real" / ".").string()), real);
}

TEST_F(FsTest, ResolveExistingOfAMissingPathThrowsENOENT) {
    create_symlink(dir / "nowhere", dir / "broken");
    EXPECT_EQ(errno_of([&] { resolve_existing((dir / "missing").string()); }), ENOENT);
    EXPECT_EQ(errno_of([&] { resolve_existing((dir / "broken").string()); }), ENOENT);
}

TEST_F(FsTest, ResolveLooseFollowsLinksAsFarAsThePathExists) {
    std::filesystem::create_directory(dir / "real");
    create_directory_symlink(dir / "real", dir / "link");
    const Path real = std::filesystem::canonical(dir / "real");
    EXPECT_EQ(resolve_loose((dir / "link" / "novo" / ".." / "x").string()), real / "x");
    EXPECT_EQ(resolve_loose("veldan-not-here/x"),
              std::filesystem::canonical(std::filesystem::current_path()) / "veldan-not-here" / "x");
}

TEST_F(FsTest, LeadingTildeIsTheHomeFolder) {
    support::EnvVar home("HOME", dir.path().string());
    std::filesystem::create_directory(dir / "Fotos");
    const Path real_home = std::filesystem::canonical(dir.path());
    EXPECT_EQ(home_directory(), dir.path());
    EXPECT_EQ(resolve_existing("~"), real_home);
    EXPECT_EQ(resolve_existing("~/Fotos"), real_home / "Fotos");
    EXPECT_EQ(resolve_loose("~/Novo/x"), real_home / "Novo" / "x");
    // Only "~" alone or followed by a separator is the home folder.
    EXPECT_EQ(resolve_loose("~Fotos"), std::filesystem::canonical(std::filesystem::current_path()) / "~Fotos");
}

// What an audit opens in a backup folder: never anything outside it, whatever was swapped in.
TEST(OpenReadBeneath, StaysInsideTheFolderAndNeverWaits) {
    support::TempDir temp;
    support::write_file(temp / "outside.txt", "secret");
    support::write_file(temp / "folder/inside.txt", "inside");
    std::filesystem::create_symlink("inside.txt", temp / "folder/link-inside");
    std::filesystem::create_symlink(temp / "outside.txt", temp / "folder/link-out");
    std::filesystem::create_symlink("../outside.txt", temp / "folder/relative-out");
    std::filesystem::create_directory_symlink(temp.path(), temp / "folder/up");
    ASSERT_EQ(::mkfifo((temp / "folder/fifo").c_str(), 0600), 0);

    const auto content = [&](const char* name) {
        File file = File::open_read_beneath(temp / "folder", name);
        char buffer[16];
        return std::string(buffer, file.read(buffer, sizeof buffer));
    };
    EXPECT_EQ(content("inside.txt"), "inside");
    EXPECT_EQ(content("link-inside"), "inside");
    for (const char* escape : {"link-out", "relative-out", "up/outside.txt", "../outside.txt", "/etc/passwd"}) {
        SCOPED_TRACE(escape);
        try {
            content(escape);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EXDEV);
        }
    }
    // Nobody writes to the FIFO: a blocking open would never return.
    EXPECT_EQ(File::open_read_beneath(temp / "folder", "fifo").status().kind, Kind::other);
}

}  // namespace
// What a final check reaches from a backup folder it holds open: no link on the way or at the
// end is followed, even one swapped in after the folder was opened.
TEST(HeldFolder, ReachesOnlyWhatHasNoLinkOnTheWay) {
    support::TempDir temp;
    support::write_file(temp / "outside/IMG.JPG", "elsewhere");
    support::write_file(temp / "root/DCIM/IMG.JPG", "inside");
    ASSERT_EQ(::mkfifo((temp / "root/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("IMG.JPG", temp / "root/DCIM/link.JPG");
    const HeldFolder folder = HeldFolder::open(temp / "root");
    // Swapped in after the open: the folder's own path now leads through a link too.
    std::filesystem::create_directory_symlink(temp / "outside", temp / "root/LINKED");

    const auto content = [&](const char* relative) {
        File file = folder.open_read_from_device(relative);
        std::vector<char> buffer(4096);
        return std::string(buffer.data(), file.read(buffer.data(), buffer.size()));
    };
    EXPECT_EQ(content("DCIM/IMG.JPG"), "inside");
    EXPECT_EQ(folder.status_inside("DCIM/IMG.JPG").size, 6u);
    EXPECT_EQ(folder.status_inside("DCIM/link.JPG").kind, Kind::symlink);
    EXPECT_EQ(folder.status_inside("DCIM/none.JPG").kind, Kind::missing);
    EXPECT_EQ(folder.open_read_from_device("fifo").status().kind, Kind::other);
    for (const char* refused : {"DCIM/link.JPG", "LINKED/IMG.JPG"}) {
        SCOPED_TRACE(refused);
        try {
            content(refused);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ELOOP);
        }
    }
    try {
        folder.status_inside("LINKED/IMG.JPG");
        ADD_FAILURE() << "reached";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }

    std::filesystem::create_directory_symlink(temp / "root", temp / "root-link");
    try {
        HeldFolder::open(temp / "root-link");
        ADD_FAILURE() << "opened through a link";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
}

// Whether one sync of a file system may stand for syncing each file written there: on a
// local journalling disk, yes; on a card's FUSE exFAT, where the driver keeps what it was given,
// never.
TEST(VolumeSync, StandsForEachFileOnlyWhereTheFileSystemSyncsItAll) {
    support::TempDir temp;
    support::TmpfsMount memory(1 << 20);
    if (!memory.skip_reason().empty()) GTEST_SKIP() << memory.skip_reason();
    support::ExfatImage card;
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();

    VolumeSync tmpfs(memory.path());
    EXPECT_TRUE(tmpfs.covers_files());
    EXPECT_NO_THROW(tmpfs.sync());
    VolumeSync exfat(card.path());
    EXPECT_FALSE(exfat.covers_files());
    EXPECT_NE(exfat.device(), tmpfs.device());
    EXPECT_EQ(VolumeSync(memory.path()).device(), tmpfs.device());
    EXPECT_THROW(VolumeSync(temp / "missing"), std::system_error);
}

}  // namespace veldan::core::fs
