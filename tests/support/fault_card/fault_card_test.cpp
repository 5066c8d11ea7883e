// The lying card itself: it must cache as a real card does and play each fault exactly where
// its rule says, or the tests that use it prove nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fault_card.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;

// At 64 KiB a step, read_all gets through this in sixteen full reads and stops at a seventeenth,
// empty one.
constexpr std::size_t SIZE = 1 << 20;

std::string content() {
    std::string bytes(SIZE, '\0');
    // i * 31 alone repeats every 256 bytes, so i >> 10 adds one more per KiB to make neighbouring
    // KiB differ: byte 0 is 0, while byte 1024 is 31744 + 1, which is 1 once cut to a char.
    for (std::size_t i = 0; i < SIZE; ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 10));
    return bytes;
}

// What one read of an open file gave: its bytes, or the error.
struct Got {
    std::string bytes;
    int error = 0;
};

class OpenFile {
public:
    // Members are initialised in the order they are declared, so fd_ must stay before error_:
    // errno is then read just after the open. On success it holds a leftover value, which error()
    // hides.
    OpenFile(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)), error_(errno) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // 0 when it opened, else why not.
    int error() const { return fd_ >= 0 ? 0 : error_; }
    // pread takes its own offset, so calls do not depend on a shared file position. A short read
    // shrinks bytes to what came back.
    Got read(std::uint64_t offset, std::size_t length) const {
        Got got;
        got.bytes.resize(length);
        const ssize_t n = ::pread(fd_, got.bytes.data(), length, static_cast<off_t>(offset));
        if (n < 0) {
            got.error = errno;
            got.bytes.clear();
        } else {
            got.bytes.resize(static_cast<std::size_t>(n));
        }
        return got;
    }
    // Asks for the next piece at the length gathered so far and stops at the first empty result. A
    // failed read is empty too, so an error shows up as missing bytes.
    std::string read_all() const {
        std::string out;
        for (Got got; !(got = read(out.size(), 65536)).bytes.empty();) out += got.bytes;
        return out;
    }

private:
    int fd_;
    int error_;
};

class FaultCardTest : public ::testing::Test {
protected:
    TempDir tree;
    const std::string bytes = content();

    void SetUp() override {
        write_file(tree / "files/DCIM/CLIP.MP4", bytes);
        write_file(tree / "files/DCIM/IMG.JPG", "foto");
    }
    fs::path files() const { return tree / "files"; }
};

TEST_F(FaultCardTest, CachesAsACardDoesAndServesDirectReadsOfAnyShape) {
    FaultCard card(files());
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    const fs::path clip = card.path() / "DCIM/CLIP.MP4";

    struct stat on_card {};
    struct stat beneath {};
    ASSERT_EQ(::stat(clip.c_str(), &on_card), 0);
    ASSERT_EQ(::stat((files() / "DCIM/CLIP.MP4").c_str(), &beneath), 0);
    EXPECT_EQ(on_card.st_size, beneath.st_size);
    EXPECT_EQ(on_card.st_mtim.tv_sec, beneath.st_mtim.tv_sec);
    EXPECT_EQ(on_card.st_mtim.tv_nsec, beneath.st_mtim.tv_nsec);

    // Two ordinary opens, one after the other: the second is served from the page cache.
    EXPECT_TRUE(OpenFile(clip, O_RDONLY).read_all() == bytes);
    EXPECT_TRUE(OpenFile(clip, O_RDONLY).read_all() == bytes);
    EXPECT_EQ(card.least_reads("DCIM/CLIP.MP4", SIZE), 1u);
    for (const auto& read : card.reads()) EXPECT_EQ(read.open, 1u) << "the second open reached the card";

    // Around the cache every read reaches the card, whatever its offset and length.
    const OpenFile direct(clip, O_RDONLY | O_DIRECT);
    ASSERT_EQ(direct.error(), 0);
    // Neither 12345 nor 777 is a multiple of a page. The second read asks for 4096 bytes with 10
    // left and must come back short, with those 10.
    EXPECT_TRUE(direct.read(12345, 777).bytes == bytes.substr(12345, 777));
    EXPECT_TRUE(direct.read(SIZE - 10, 4096).bytes == bytes.substr(SIZE - 10));
    // The two direct reads are the last ones logged, one request each, so they are found from the
    // back; the number of buffered reads before them can vary with read-ahead.
    const auto reads = card.reads();
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[reads.size() - 2].offset, 12345u);
    EXPECT_EQ(reads[reads.size() - 2].length, 777u);
    EXPECT_EQ(reads.back().length, 10u);
    EXPECT_NE(reads.back().open, reads.front().open);
    EXPECT_EQ(reads.back().path, "DCIM/CLIP.MP4");

    EXPECT_EQ(OpenFile(clip, O_WRONLY).error(), EROFS);
    EXPECT_FALSE(card.lied());
}

TEST_F(FaultCardTest, ReadsThatReachPastTheOffsetFail) {
    FaultCard card(files(), "eio 100000 DCIM/CLIP.MP4\n");
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    // O_DIRECT keeps the kernel from rounding or reading ahead, so the daemon sees the ranges
    // asked for here.
    const OpenFile clip(card.path() / "DCIM/CLIP.MP4", O_RDONLY | O_DIRECT);
    // The rule's offset is the first byte that cannot be read: 0 + 100000 ends just before it and
    // succeeds, 96000 + 8192 = 104192 crosses it and fails as a whole, and 200000 starts beyond
    // it.
    EXPECT_EQ(clip.read(0, 100000).bytes.size(), 100000u);
    EXPECT_EQ(clip.read(96000, 8192).error, EIO);
    EXPECT_EQ(clip.read(200000, 10).error, EIO);
    EXPECT_EQ(OpenFile(card.path() / "DCIM/IMG.JPG", O_RDONLY).read_all(), "foto");
}

TEST_F(FaultCardTest, AltersOnlyTheChosenReadOrOpen) {
    {
        FaultCard card(files(), "flip read 2 DCIM/CLIP.MP4\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
        // Through the cache, repeats of this range would not reach the daemon and the rule would
        // not count to 2.
        const OpenFile clip(card.path() / "DCIM/CLIP.MP4", O_RDONLY | O_DIRECT);
        EXPECT_TRUE(clip.read(0, 8192).bytes == bytes.substr(0, 8192));
        const Got second = clip.read(0, 8192);
        EXPECT_EQ(second.bytes.size(), 8192u);
        EXPECT_FALSE(second.bytes == bytes.substr(0, 8192));
        EXPECT_TRUE(clip.read(0, 8192).bytes == bytes.substr(0, 8192));
        EXPECT_TRUE(card.lied());
    }
    FaultCard card(files(), "flip open 2 *\n");
    // Each call opens the file anew and closes it again, so the second call is the second open the
    // rule counts.
    const auto first_block = [&] { return OpenFile(card.path() / "DCIM/CLIP.MP4", O_RDONLY | O_DIRECT).read(0, 4096); };
    EXPECT_TRUE(first_block().bytes == bytes.substr(0, 4096));
    EXPECT_FALSE(first_block().bytes == bytes.substr(0, 4096));
    EXPECT_TRUE(first_block().bytes == bytes.substr(0, 4096));
}

TEST_F(FaultCardTest, GoesAwayAfterTheBytesItServed) {
    struct Case {
        const char* how;
        int error;        // what the read that finds the card gone answers
        int error_after;  // what everything after it answers
    };
    // A dead driver's pending request is aborted; the mount then has no one behind it.
    const Case cases[] = {{"eio", EIO, EIO}, {"enodev", ENODEV, ENODEV}, {"exit", ECONNABORTED, ENOTCONN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        FaultCard card(files(), std::string("gone 8192 ") + c.how + " DCIM/CLIP.MP4\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
        const OpenFile clip(card.path() / "DCIM/CLIP.MP4", O_RDONLY | O_DIRECT);
        EXPECT_EQ(clip.read(0, 8192).bytes.size(), 8192u);
        // The first 8192 bytes use up the rule's allowance exactly and are still delivered; this
        // next read is the one that finds the card gone.
        EXPECT_EQ(clip.read(8192, 8192).error, c.error);
        EXPECT_EQ(OpenFile(card.path() / "DCIM/IMG.JPG", O_RDONLY).error(), c.error_after) << "the whole card is gone";
    }
}

TEST_F(FaultCardTest, PulledOutByHandEveryOperationFails) {
    FaultCard card(files());
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    EXPECT_EQ(OpenFile(card.path() / "DCIM/IMG.JPG", O_RDONLY).read_all(), "foto");
    card.pull();
    // The signal lands when the daemon next runs; an open always asks the daemon.
    int error = 0;
    // Up to 500 tries 10 ms apart, about 5 s; if the signal has not landed by then, error is still
    // 0 and the check below fails.
    for (int i = 0; i < 500 && error == 0; ++i) {
        error = OpenFile(card.path() / "DCIM/IMG.JPG", O_RDONLY).error();
        if (error == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(error, EIO);
}

TEST_F(FaultCardTest, ABadRuleStopsTheCardFromStartingWithItsLine) {
    try {
        FaultCard card(files(), "# a comment\n\nflip read 0 DCIM/CLIP.MP4\n");
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
        ADD_FAILURE() << "the card started";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("rules line 3: reads and opens are counted from 1"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace veldan::testing
