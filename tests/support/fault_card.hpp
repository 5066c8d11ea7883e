#pragma once
// A memory card that lies, for tests that need a faulty source: `folder` served read-only
// through the test suite's FUSE file system (tests/support/fault_card), with the faults of
// `rules` (one a line; the grammar is in fault_card/rules.hpp):
//
//     FaultCard card(tree / "files", "flip read 2 DCIM/CLIP.MP4\neio 1048576 DCIM/IMG.JPG\n");
//     if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
//     ... read card.path() as the source ...
//     EXPECT_GE(card.least_reads("DCIM/CLIP.MP4", size), 2u);
//
// The constructor returns once the card is mounted, or with skip_reason() set when this
// machine cannot mount FUSE file systems (no usable /dev/fuse); any other failure to start it
// throws std::runtime_error with the daemon's own words. The destructor always unmounts and
// reaps the daemon, also after a failed test or a card that was pulled out or died. Close every
// file opened on the card before the object goes away.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veldan::testing {

// One read request the card answered.
struct CardRead {
    std::uint64_t open = 0;  // which open of the card, from 1, in the order they came
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // the bytes served
    bool flipped = false;      // served with bytes altered by a "flip" rule
    std::string path;          // relative to the card's root
};

class FaultCard {
public:
    explicit FaultCard(const std::filesystem::path& folder, const std::string& rules = {});
    ~FaultCard();
    FaultCard(const FaultCard&) = delete;
    FaultCard& operator=(const FaultCard&) = delete;

    // Empty when mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    // The card's root.
    const std::filesystem::path& path() const { return mount_point_; }

    // Every read request the card answered so far, in the order it answered them.
    std::vector<CardRead> reads() const;
    // How many times the least-served byte of `relative`, a file of `size` bytes, came from
    // the card: 2 means every byte reached the device at least twice.
    std::uint64_t least_reads(const std::string& relative, std::uint64_t size) const;
    // Whether any request was answered with altered bytes: the card did lie.
    bool lied() const;
    // Pulls the card out: every operation fails with EIO from now on.
    void pull() const;

private:
    void stop() noexcept;

    TempDir work_;
    std::filesystem::path mount_point_;
    std::filesystem::path log_;
    std::string skip_reason_;
    pid_t daemon_ = 0;
};

}  // namespace veldan::testing
