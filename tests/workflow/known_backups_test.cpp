// "Was this card already copied?" on real folders and exFAT cards: earlier jobs made by real
// backups or placed in their final states, the card changed afterwards, taken out and put back
// under another mount point, or being ejected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "devices/probing_suspension.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"
#include "workflow/prepare.hpp"
#include "workflow/states.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using veldan::testing::ExfatImage;
using veldan::testing::ExfatFormat;
using veldan::testing::TempDir;
using veldan::testing::TmpfsMount;
using veldan::testing::write_file;

// Camera files carry whole-second times; exFAT keeps them exactly, so a remounted card
// reports the times its snapshot recorded.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_photo(const fs::path& path, const std::string& bytes, std::int64_t seconds = 1714564800) {
    write_file(path, bytes);
    set_mtime(path, seconds);
}

// `count` empty files (or folders) named n0, n1, ... in `folder`, made with plain system calls
// so that tens of thousands take a moment.
void fill(const fs::path& folder, std::size_t count, bool folders) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = (folder / ("n" + std::to_string(i))).string();
        if (folders) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << path;
            ::close(fd);
        }
    }
}

class KnownBackups : public ::testing::Test {
protected:
    TempDir temp;
    WorkflowManager manager{temp / "data"};

    fs::path backup() const { return temp / "backup"; }

    // The four files of a small card under `root`.
    static void write_card(const fs::path& root) {
        write_photo(root / "DCIM/100CANON/IMG_0001.JPG", "primeira foto");
        write_photo(root / "DCIM/100CANON/IMG_0002.JPG", "segunda foto");
        write_photo(root / "DCIM/100CANON/IMG_0003.JPG", "terceira foto");
        write_photo(root / "MISC/info.txt", "cartão");
    }

    // A real backup of `source` into a folder `folder` of the backup disk, run by the workers to
    // the end: the job as queueing recorded it, in its final state.
    JobRecord backed_up(const fs::path& source, const std::string& folder = "Evento") {
        fs::create_directories(backup());
        const Json queued = manager.enqueue(Json{{"source", source.string()}, {"primary", backup().string()},
                                                 {"folder", folder}});
        const std::string id = queued.at("job_id");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            {
                std::lock_guard guard(manager.test_lock());
                const JobRecord& job = manager.test_job(id);
                if (is_finished(job.state)) return job;
            }
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "backup of " << source << " did not finish";
                std::lock_guard guard(manager.test_lock());
                return manager.test_job(id);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A job over `source` in `state`, its snapshot listing `relatives` as they are now, as
    // queueing records one.
    static JobRecord job_over(const fs::path& source, const std::vector<std::string>& relatives,
                              JobState state = VERIFIED, const std::string& created = stamp()) {
        JobRecord job;
        job.id = core::new_id();
        job.created = job.updated = created;
        job.state = state;
        job.folder = "Evento " + job.id;
        job.request.source = source.string();
        job.request.primary = (source.parent_path() / "backup").string();
        job.request.destinations = {"/mnt/usb"};
        std::vector<SnapshotEntry> snapshot;
        for (const auto& relative : relatives) {
            const core::fs::Status status = core::fs::status(source / relative, false);
            snapshot.push_back({relative, status.size, status.modified_ns});
        }
        job.request.source_snapshot = std::move(snapshot);
        job.request.source_volume = _source_volume_identity(source.string());
        return job;
    }

    std::string place(JobRecord job) {
        const std::string id = job.id;
        std::lock_guard guard(manager.test_lock());
        manager.test_jobs().push_back(std::make_unique<JobRecord>(std::move(job)));
        return id;
    }

    static std::vector<std::string> ids_of(const Json& answer) {
        std::vector<std::string> ids;
        for (const auto& match : answer["matches"]) ids.push_back(match["id"]);
        return ids;
    }
};

Json empty_answer(const std::string& source) {
    return Json{{"matches", Json::array()}, {"new_files", nullptr}, {"source", source}};
}

TEST_F(KnownBackups, AChangedCardCountsPresentChangedAndNewFilesOnAFolderAndOnAnExfatCard) {
    struct Case {
        std::string name;
        bool exfat;
    };
    for (const Case& card_kind : {Case{"folder", false}, Case{"exFAT card", true}}) {
        SCOPED_TRACE(card_kind.name);
        std::unique_ptr<ExfatImage> image;
        fs::path card = temp / ("card-" + card_kind.name);
        if (card_kind.exfat) {
            image = std::make_unique<ExfatImage>();
            if (!image->skip_reason().empty()) GTEST_SKIP() << image->skip_reason();
            card = image->path();
        }
        write_card(card);
        const JobRecord job = backed_up(card, "Evento " + card_kind.name);
        ASSERT_EQ(job.state, VERIFIED);

        const Json unchanged = manager.known_backups(card.string());
        ASSERT_EQ(unchanged["matches"].size(), 1u) << unchanged;
        EXPECT_EQ(unchanged["matches"][0]["present"], 4);
        EXPECT_EQ(unchanged["new_files"], 0);

        write_photo(card / "DCIM/100CANON/IMG_0004.JPG", "quarta foto");
        write_photo(card / "DCIM/101CANON/IMG_0001.JPG", "outra pasta, mesmo nome");
        write_photo(card / "DCIM/100CANON/IMG_0002.JPG", "segunda foto, retocada");
        // Same size, another time: edited in place.
        set_mtime(card / "MISC/info.txt", 1714564802);
        fs::remove(card / "DCIM/100CANON/IMG_0003.JPG");

        const Json expected = {{"matches", Json::array({Json{{"id", job.id},
                                                             {"folder", job.folder},
                                                             {"created", job.created},
                                                             {"state", "VERIFIED"},
                                                             {"files", 4},
                                                             {"present", 1},
                                                             {"changed", 2},
                                                             {"destinations", Json::array({backup().string()})}}})},
                               {"new_files", 4},
                               {"source", card.string()}};
        EXPECT_EQ(manager.known_backups("  " + card.string() + "\t"), expected);
        // A folder of the card: the job's files are looked for all the same, the new files only in it.
        const Json folder = manager.known_backups((card / "DCIM/101CANON").string());
        ASSERT_EQ(folder["matches"].size(), 1u) << folder;
        EXPECT_EQ(folder["matches"][0]["present"], 1);
        EXPECT_EQ(folder["new_files"], 1);
        EXPECT_EQ(folder["source"], (card / "DCIM/101CANON").string());
    }
}

TEST_F(KnownBackups, OnlyTheFiveNewestOfSevenMatchesAnswerButTheOlderOnesStillCoverTheirFiles) {
    const fs::path card = temp / "card";
    write_card(card);
    // Job order, with two jobs queued in the same second.
    const std::vector<std::pair<std::string, JobState>> jobs = {
        {"2024-05-01T10:00:00+00:00", VERIFIED}, {"2024-05-03T10:00:00+00:00", COPIED},
        {"2024-05-02T10:00:00+00:00", VERIFIED}, {"2024-05-03T10:00:00+00:00", VERIFIED},
        {"2024-05-05T10:00:00+00:00", COPIED},   {"2024-05-04T10:00:00+00:00", VERIFIED},
        {"2024-05-06T10:00:00+00:00", VERIFIED}};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Only the oldest job copied MISC: its file is no new file although that job is not shown.
        std::vector<std::string> files = {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
                                          "DCIM/100CANON/IMG_0003.JPG"};
        if (i == 0) files.push_back("MISC/info.txt");
        ids.push_back(place(job_over(card, files, jobs[i].second, jobs[i].first)));
    }
    const Json answer = manager.known_backups(card.string());
    EXPECT_EQ(ids_of(answer), (std::vector<std::string>{ids[6], ids[4], ids[5], ids[1], ids[3]}));
    EXPECT_EQ(answer["matches"][1]["state"], "COPIED");
    EXPECT_EQ(answer["new_files"], 0);
}

TEST_F(KnownBackups, OnlyVerifiedAndCopiedJobsMatch) {
    const fs::path card = temp / "card";
    write_card(card);
    for (const auto& info : JOB_STATES) {
        SCOPED_TRACE(info.state);
        {
            std::lock_guard guard(manager.test_lock());
            manager.test_jobs().clear();
        }
        place(job_over(card, {"DCIM/100CANON/IMG_0001.JPG"}, info.state));
        const Json answer = manager.known_backups(card.string());
        const bool matches = info.state == VERIFIED || info.state == COPIED;
        EXPECT_EQ(answer["matches"].size(), matches ? 1u : 0u);
        EXPECT_EQ(answer["new_files"].is_null(), !matches) << answer;
    }
}

TEST_F(KnownBackups, WithoutAMatchTheNewFilesAreUnknown) {
    const fs::path card = temp / "card";
    write_card(card);
    EXPECT_EQ(manager.known_backups(card.string()), empty_answer(card.string()));

    // A job of another card whose files are gone, and one of the same card from which every
    // file was deleted since.
    const fs::path other = temp / "other";
    write_photo(other / "IMG_9999.JPG", "x");
    place(job_over(other, {"IMG_9999.JPG"}));
    fs::remove_all(other);
    write_photo(card / "DCIM/100CANON/OLD.JPG", "apagada depois");
    place(job_over(card, {"DCIM/100CANON/OLD.JPG"}));
    fs::remove(card / "DCIM/100CANON/OLD.JPG");
    EXPECT_EQ(manager.known_backups(card.string()), empty_answer(card.string()));
}

TEST_F(KnownBackups, AFolderBesideTheBackedUpOneOnTheSameDiskIsNotAMatch) {
    const fs::path card = temp / "card";
    write_card(card);
    place(job_over(card / "DCIM", {"100CANON/IMG_0001.JPG"}));
    EXPECT_EQ(manager.known_backups((card / "MISC").string()), empty_answer((card / "MISC").string()));
    EXPECT_EQ(manager.known_backups((temp / "data").string()), empty_answer((temp / "data").string()));
    // Within the backed-up folder and above it, the job is found.
    EXPECT_EQ(manager.known_backups((card / "DCIM/100CANON").string())["matches"].size(), 1u);
    EXPECT_EQ(manager.known_backups(card.string())["new_files"], 3);
}

TEST_F(KnownBackups, StatusReadsAreSharedByAllJobsAndSpentOnTheNewestFirst) {
    const fs::path card = temp / "card";
    write_card(card);
    struct Case {
        std::string name;
        // Snapshot entries of the newest job read before its one file present on the card.
        std::size_t missing_first;
        std::vector<std::size_t> matched;  // 0 = newest job, 1 = older job
    };
    const std::vector<Case> cases = {
        {"the budget ends before the newest job's file", 30000, {}},
        {"the newest job spends the last read", 29999, {0}},
        {"one read is left for the older job", 29998, {0, 1}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        {
            std::lock_guard guard(manager.test_lock());
            manager.test_jobs().clear();
        }
        const std::string older = place(job_over(card, {"DCIM/100CANON/IMG_0002.JPG"}, VERIFIED,
                                                 "2024-05-01T10:00:00+00:00"));
        JobRecord newest = job_over(card, {}, VERIFIED, "2024-05-02T10:00:00+00:00");
        std::vector<SnapshotEntry> snapshot;
        for (std::size_t i = 0; i < expected.missing_first; ++i) {
            snapshot.push_back({"DCIM/GONE/" + std::to_string(i) + ".JPG", 1, 1});
        }
        snapshot.push_back(job_over(card, {"DCIM/100CANON/IMG_0001.JPG"}).request.source_snapshot.front());
        newest.request.source_snapshot = std::move(snapshot);
        const std::string newest_id = place(std::move(newest));

        std::vector<std::string> wanted;
        for (const std::size_t which : expected.matched) wanted.push_back(which == 0 ? newest_id : older);
        EXPECT_EQ(ids_of(manager.known_backups(card.string())), wanted);
    }
}

TEST_F(KnownBackups, AWalkOverThirtyThousandFilesGivesUpCountingWhateverTheFoldersAndLinks) {
    struct Case {
        std::string name;
        // Empty files or folders beside the card's two photos.
        std::size_t fillers;
        bool folders;
        Json new_files;
    };
    const std::vector<Case> cases = {
        {"30000 files are counted", 29998, false, 29999},
        {"30001 files", 29999, false, nullptr},
        {"2 files and 29999 empty folders", 29999, true, 1},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        // In memory: tens of thousands of files on the disk would take minutes to make and remove.
        const TmpfsMount tree(16 << 20);
        if (!tree.skip_reason().empty()) GTEST_SKIP() << tree.skip_reason();
        const fs::path card = tree.path() / "card";
        write_photo(card / "IMG_0001.JPG", "coberta");
        write_photo(card / "IMG_0002.JPG", "nova");
        place(job_over(card, {"IMG_0001.JPG"}));
        fill(card, expected.fillers, expected.folders);
        // Links are walked past like folders: they take nothing from the files' limit.
        for (int i = 0; i < 3; ++i) fs::create_symlink("IMG_0002.JPG", card / ("link" + std::to_string(i)));
        const Json answer = manager.known_backups(card.string());
        ASSERT_EQ(answer["matches"].size(), 1u);
        EXPECT_EQ(answer["new_files"], expected.new_files);
    }
}

TEST_F(KnownBackups, SystemFoldersAreLeftOutOnlyAtTheTopOfAMountPoint) {
    ExfatImage image;
    if (!image.skip_reason().empty()) GTEST_SKIP() << image.skip_reason();
    const fs::path plain = temp / "plain";
    for (const fs::path& root : {image.path(), plain}) {
        write_photo(root / "DCIM/IMG_0001.JPG", "coberta");
        write_photo(root / "System Volume Information/IndexerVolumeGuid", "x");
        write_photo(root / "$Recycle.Bin/S-1-5-21/$R1.JPG", "x");
        write_photo(root / "DCIM/SYSTEM VOLUME INFORMATION/a", "x");
        write_photo(root / "DCIM/$RECYCLE.BIN/b", "x");
        write_photo(root / "IMG_0002.JPG", "nova");
        place(job_over(root, {"DCIM/IMG_0001.JPG"}));
    }
    EXPECT_EQ(manager.known_backups(image.path().string())["new_files"], 3);
    // The same folders in a folder that is no mount point are the operator's own.
    EXPECT_EQ(manager.known_backups(plain.string())["new_files"], 5);
}

TEST_F(KnownBackups, AFolderThatCannotBeReadIsPassedOver) {
    const fs::path card = temp / "card";
    write_card(card);
    place(job_over(card, {"DCIM/100CANON/IMG_0001.JPG"}));
    // Folders on both sides of the dead one, whichever order the walk takes.
    for (const char* folder : {"A", "B", "C", "X", "Y", "Z"}) write_photo(card / "DCIM" / folder / "IMG.JPG", "nova");
    ExfatImage pulled;
    if (!pulled.skip_reason().empty()) GTEST_SKIP() << pulled.skip_reason();
    write_photo(pulled.path() / "IMG.JPG", "nunca lida");
    fs::create_directory(card / "DCIM/M");
    ASSERT_EQ(pulled.remount(card / "DCIM/M"), "");
    ASSERT_EQ(pulled.kill_driver(), "");
    std::error_code dead;
    fs::directory_iterator(card / "DCIM/M", dead);
    ASSERT_TRUE(dead) << "the mount still answers";

    // IMG_0002, IMG_0003, info.txt and the six new folders' photos.
    EXPECT_EQ(manager.known_backups(card.string())["new_files"], 9);
}

TEST_F(KnownBackups, LinksAreNeitherFollowedNorCounted) {
    const fs::path card = temp / "card";
    write_card(card);
    place(job_over(card, {"DCIM/100CANON/IMG_0001.JPG"}));
    const fs::path elsewhere = temp / "elsewhere";
    write_photo(elsewhere / "a.JPG", "a");
    write_photo(elsewhere / "b.JPG", "b");
    fs::create_directory_symlink(elsewhere, card / "DCIM/linked");
    fs::create_directory_symlink("..", card / "DCIM/100CANON/loop");
    fs::create_symlink(elsewhere / "a.JPG", card / "MISC/a.JPG");
    // IMG_0002, IMG_0003 and info.txt only.
    EXPECT_EQ(manager.known_backups(card.string())["new_files"], 3);
}

TEST_F(KnownBackups, ABadSourceGivesTheEmptyAnswerWithTheTrimmedText) {
    const fs::path card = temp / "card";
    write_card(card);
    place(job_over(card, {"DCIM/100CANON/IMG_0001.JPG"}));
    const std::string photo = (card / "DCIM/100CANON/IMG_0001.JPG").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n ", ""},
        {"  " + (temp / "missing").string() + "  ", (temp / "missing").string()},
        {"\t" + photo, photo},
    };
    for (const auto& [given, trimmed] : cases) {
        EXPECT_EQ(manager.known_backups(given), empty_answer(trimmed)) << "'" << given << "'";
    }
}

TEST_F(KnownBackups, ACardBeingEjectedIsLeftAlone) {
    ExfatImage image;
    if (!image.skip_reason().empty()) GTEST_SKIP() << image.skip_reason();
    const fs::path card = image.path();
    write_card(card);
    place(job_over(card, {"DCIM/100CANON/IMG_0001.JPG"}));
    const fs::path link = temp / "atalho";
    fs::create_directory_symlink(card / "DCIM", link);
    ASSERT_EQ(manager.known_backups(link.string())["matches"].size(), 1u);

    const auto suspension = devices::suspend_probing(card.string());
    for (const fs::path& source : {card, card / "DCIM/100CANON", card / "DCIM/../MISC", link}) {
        EXPECT_EQ(manager.known_backups(source.string() + " "), empty_answer(source.string()));
    }
    EXPECT_EQ(manager.known_backups(card.string() + "/"), empty_answer(card.string() + "/"));
}

TEST_F(KnownBackups, ACardMountedElsewhereIsFoundByItsSerialAndAnotherCardIsNot) {
    ExfatImage card(64ULL << 20, ExfatFormat{"EOS_DIGITAL", "0xCAFE0001"});
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    const fs::path first_mount = card.path();
    write_card(first_mount);
    const JobRecord job = backed_up(first_mount);
    ASSERT_EQ(job.state, VERIFIED);
    ASSERT_TRUE(job.request.source_volume && job.request.source_volume->serial) << "no serial read from the card";
    EXPECT_EQ(*job.request.source_volume->serial, 0xCAFE0001);

    const fs::path second_mount = temp / "EOS_DIGITAL";
    fs::create_directory(second_mount);
    ASSERT_EQ(card.remount(second_mount), "");
    write_photo(second_mount / "DCIM/100CANON/IMG_0004.JPG", "quarta foto");
    const Json answer = manager.known_backups(second_mount.string());
    ASSERT_EQ(ids_of(answer), std::vector<std::string>{job.id}) << answer;
    EXPECT_EQ(answer["matches"][0]["present"], 4);
    EXPECT_EQ(answer["matches"][0]["changed"], 0);
    EXPECT_EQ(answer["new_files"], 1);
    const Json inside = manager.known_backups((second_mount / "DCIM").string());
    EXPECT_EQ(ids_of(inside), std::vector<std::string>{job.id}) << inside;
    EXPECT_EQ(inside["matches"][0]["present"], 4);

    // Another card with the same files, in the place where the first one was copied from.
    ExfatImage other(64ULL << 20, ExfatFormat{"EOS_DIGITAL", "0xCAFE0002"});
    if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
    write_card(other.path());
    ASSERT_EQ(other.remount(first_mount), "");
    ASSERT_EQ(core::fs::status(first_mount / "DCIM/100CANON/IMG_0001.JPG").modified_ns,
              job.request.source_snapshot.front().mtime_ns);
    EXPECT_EQ(manager.known_backups(first_mount.string()), empty_answer(first_mount.string()));
}

}  // namespace
}  // namespace veldan::workflow
