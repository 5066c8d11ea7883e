#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace veldan::engine {
namespace {

using core::sha256_hex;
using std::filesystem::create_directory_symlink;
using std::filesystem::exists;
using testing::list_tree;
using testing::read_file;
using testing::write_file;

constexpr std::int64_t CARD_TIME_NS = 1700000000123456789;
const std::string JOB = "0123456789ab";
// A copy read back as it is written reports every block twice: written, then read back.
const std::vector<std::uint64_t> NINE_MB_WRITTEN_AND_READ_BACK = {BLOCK_SIZE, BLOCK_SIZE, 9'000'000 - 2 * BLOCK_SIZE,
                                                                  BLOCK_SIZE, BLOCK_SIZE, 9'000'000 - 2 * BLOCK_SIZE};

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return out;
}

void set_modified_ns(const Path& path, std::int64_t ns) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string io_text(int code, const Path& path) {
    return std::system_error(code, std::generic_category(), path.string()).what();
}

// Counts how often a file is opened, through the kernel's own notifications: the proof that
// a fan-out reads its source once, or not at all.
class OpenCounter {
public:
    explicit OpenCounter(const Path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify " + path.string());
        }
    }
    ~OpenCounter() { ::close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens_;
    }

private:
    int fd_;
    int opens_ = 0;
};

std::vector<std::string> leftover_partials(const Path& root) {
    std::vector<std::string> out;
    for (const auto& name : list_tree(root)) {
        if (name.find(".veldan-partial-") != std::string::npos) out.push_back(name);
    }
    return out;
}

// (status, error, target) of one folder's result.
using Triple = std::tuple<std::string, std::string, Path>;
Triple triple(const CopyResult& result) { return {result.status, result.error, result.target}; }
Triple ok(const std::string& status, const Path& target) { return {status, "", target}; }
Triple error(const std::string& message, const Path& target) { return {"ERRO", message, target}; }

// Three backup folders, a file on the card, and per-folder progress recorded in order.
class FanoutTest : public testing::EngineTest {
protected:
    FanoutTest() {
        for (const char* name : {"a", "b", "c"}) roots.push_back(destination(name) / "Evento");
        for (const auto& root : roots) std::filesystem::create_directories(root);
    }

    std::vector<Path> roots;
    std::string relative = "DCIM/A001.MOV";
    std::string bytes = pattern(9'000'000);
    std::map<std::string, bool> readback;
    std::map<std::string, std::vector<std::uint64_t>> amounts;
    // Runs on the engine's thread at every block a folder is told about, before it is recorded.
    std::function<void(const Path& root)> on_progress;

    Path source_path() const { return source() / relative; }
    Path target(std::size_t f) const { return roots[f] / relative; }
    SourceFile put_on_card() {
        card_file(relative, bytes);
        set_modified_ns(source_path(), CARD_TIME_NS);
        const auto status = core::fs::existing_status(source_path());
        return {relative, status.size, status.modified_ns};
    }

    std::map<std::string, CopyResult> fan_out(BackupEngine& engine, const SourceFile& item,
                                              bool rename_conflicts = false, const std::string& expected = "") {
        std::vector<FanoutJob> jobs;
        std::map<std::string, Progress> progress;
        for (const auto& root : roots) {
            const std::string key = root.string();
            jobs.push_back({root, root / item.relative});
            progress[key] = [this, root, key](std::uint64_t n) {
                if (on_progress) on_progress(root);
                amounts[key].push_back(n);
            };
            readback.try_emplace(key, true);
        }
        return engine._copy_fanout(source() / item.relative, jobs, expected.empty() ? sha256_hex(bytes) : expected,
                                   item, JOB, progress, readback, rename_conflicts);
    }
    void expect_nothing_left_behind() {
        for (const auto& root : roots) {
            EXPECT_TRUE(leftover_partials(root).empty()) << root;
            EXPECT_FALSE(exists(root / relative)) << root;
        }
    }
};

TEST_F(FanoutTest, CopiesToEveryFolderFromOneReadOfTheSource) {
    const SourceFile item = put_on_card();
    ASSERT_EQ(::chmod(source_path().c_str(), 0640), 0);
    BackupEngine engine(log.callback());
    OpenCounter source_opens(source_path());

    const auto results = fan_out(engine, item);

    EXPECT_EQ(source_opens.opens(), 1);
    for (std::size_t f = 0; f < roots.size(); ++f) {
        EXPECT_EQ(triple(results.at(roots[f].string())), ok("copiado / SHA-256 conferido", target(f)));
        EXPECT_EQ(read_file(target(f)), bytes);
        EXPECT_EQ(amounts[roots[f].string()], NINE_MB_WRITTEN_AND_READ_BACK);
        EXPECT_EQ(list_tree(roots[f]), (std::vector<std::string>{"DCIM", "DCIM/A001.MOV"}));
        const auto published = core::fs::existing_status(target(f));
        EXPECT_EQ(published.modified_ns, CARD_TIME_NS);
        EXPECT_EQ(published.mode, 0640u);
    }
    EXPECT_EQ(results.size(), 3u);
    EXPECT_TRUE(log.of("warning").empty());
}

TEST_F(FanoutTest, ReadBackCanBeLeftToTheFinalCheckPerFolder) {
    const SourceFile item = put_on_card();
    readback[roots[1].string()] = false;
    BackupEngine engine(log.callback());
    const auto results = fan_out(engine, item);
    EXPECT_EQ(triple(results.at(roots[0].string())), ok("copiado / SHA-256 conferido", target(0)));
    EXPECT_EQ(triple(results.at(roots[1].string())), ok("copiado / checagem pendente", target(1)));
    EXPECT_EQ(triple(results.at(roots[2].string())), ok("copiado / SHA-256 conferido", target(2)));
    EXPECT_EQ(read_file(target(1)), bytes);
}

TEST_F(FanoutTest, FullDiskFailsOnlyItsOwnFolder) {
    testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    roots[1] = disk.path();
    const SourceFile item = put_on_card();
    BackupEngine engine(log.callback());
    OpenCounter source_opens(source_path());

    auto results = fan_out(engine, item);

    EXPECT_EQ(source_opens.opens(), 1);
    // Partial files are numbered in the order the engine makes them, three for each fan-out.
    const auto partial = [&](int number) {
        return target(1).parent_path() / ("A001.MOV.veldan-partial-" + JOB + "-" + std::to_string(number));
    };
    EXPECT_EQ(triple(results.at(roots[1].string())),
              error("Falha de gravação: " + io_text(ENOSPC, partial(2)), target(1)));
    EXPECT_EQ(results.at(roots[1].string()).cause, "destination_full");
    EXPECT_EQ(list_tree(disk.path()), std::vector<std::string>{"DCIM"});
    EXPECT_TRUE(amounts[roots[1].string()].empty()) << "a failed writer is told of no block";
    for (std::size_t f : {0u, 2u}) {
        EXPECT_EQ(triple(results.at(roots[f].string())), ok("copiado / SHA-256 conferido", target(f)));
        EXPECT_EQ(read_file(target(f)), bytes);
        EXPECT_EQ(amounts[roots[f].string()], NINE_MB_WRITTEN_AND_READ_BACK);
    }

    // A writer's own failure stays its message when the source then turns out changed too.
    for (std::size_t f : {0u, 2u}) std::filesystem::remove(target(f));
    bool touched = false;
    on_progress = [&](const Path&) {
        if (!touched) set_modified_ns(source_path(), CARD_TIME_NS + 1'000'000'000);
        touched = true;
    };
    results = fan_out(engine, item);
    EXPECT_EQ(triple(results.at(roots[1].string())),
              error("Falha de gravação: " + io_text(ENOSPC, partial(5)), target(1)));
    for (std::size_t f : {0u, 2u}) {
        EXPECT_EQ(triple(results.at(roots[f].string())),
                  error("A origem foi alterada durante a cópia: " + source_path().string(), target(f)));
    }
    expect_nothing_left_behind();
}

TEST_F(FanoutTest, IdenticalFilesEverywhereLeaveTheSourceUnopened) {
    const SourceFile item = put_on_card();
    for (std::size_t f = 0; f < roots.size(); ++f) write_file(target(f), bytes);
    BackupEngine engine(log.callback());
    OpenCounter source_opens(source_path());

    const auto results = fan_out(engine, item);

    EXPECT_EQ(source_opens.opens(), 0);
    for (std::size_t f = 0; f < roots.size(); ++f) {
        EXPECT_EQ(triple(results.at(roots[f].string())), ok("já existia / SHA-256 conferido", target(f)));
        EXPECT_EQ(amounts[roots[f].string()], std::vector<std::uint64_t>{9'000'000});
    }
}

// A folder that cannot take the file is reported on its own; the others are copied.
TEST_F(FanoutTest, PreparationProblemsStayWithTheirFolder) {
    relative = "DCIM/IMG_0001.JPG";
    bytes = "new frame";
    const SourceFile item = put_on_card();
    write_file(target(1), "older shot");
    create_directory_symlink(destination("outside"), roots[2] / "DCIM");
    BackupEngine engine(log.callback());

    auto results = fan_out(engine, item);
    EXPECT_EQ(triple(results.at(roots[0].string())), ok("copiado / SHA-256 conferido", target(0)));
    EXPECT_EQ(triple(results.at(roots[1].string())),
              error("CONFLITO: o destino já contém um arquivo diferente: " + target(1).string(), target(1)));
    EXPECT_EQ(triple(results.at(roots[2].string())),
              error("Link/junção no caminho do destino: " + (roots[2] / "DCIM").string(), target(2)));
    EXPECT_EQ(read_file(target(1)), "older shot");
    EXPECT_TRUE(list_tree(tree / "outside").empty());

    std::filesystem::remove(target(0));
    results = fan_out(engine, item, true);
    EXPECT_EQ(triple(results.at(roots[0].string())), ok("copiado / SHA-256 conferido", target(0)));
    EXPECT_EQ(triple(results.at(roots[1].string())),
              ok("copiado / SHA-256 conferido", roots[1] / "DCIM/IMG_0001_VELDAN_2.JPG"));
    EXPECT_EQ(read_file(roots[1] / "DCIM/IMG_0001_VELDAN_2.JPG"), "new frame");
    EXPECT_EQ(read_file(target(1)), "older shot");
}

// When the bytes read cannot be trusted, no folder keeps a copy of them.
TEST_F(FanoutTest, UntrustworthySourceFailsEveryWriter) {
    struct Case {
        const char* name;
        bool touch;
        std::string expected;
        std::string message;
    };
    const SourceFile item = put_on_card();
    const std::vector<Case> cases = {
        {"modified during the read", true, "", "A origem foi alterada durante a cópia: " + source_path().string()},
        {"bytes not as expected", false, sha256_hex("other"),
         "A origem mudou ou houve erro na leitura: " + source_path().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_modified_ns(source_path(), CARD_TIME_NS);
        bool touched = false;
        on_progress = [&](const Path&) {
            if (c.touch && !touched) set_modified_ns(source_path(), CARD_TIME_NS + 1'000'000'000);
            touched = true;
        };
        BackupEngine engine(log.callback());
        const auto results = fan_out(engine, item, false, c.expected);
        for (std::size_t f = 0; f < roots.size(); ++f) {
            EXPECT_EQ(triple(results.at(roots[f].string())), error(c.message, target(f)));
        }
        expect_nothing_left_behind();
    }
}

// A source that cannot be read, or vanishes while read, is an I/O error of the whole
// fan-out, raised after every partial file is gone.
TEST_F(FanoutTest, SourceIoErrorsPassOnAfterTheCleanUp) {
    const SourceFile item = put_on_card();
    const Path moved = tree / "moved.mov";
    for (const bool during_read : {false, true}) {
        SCOPED_TRACE(during_read ? "removed during the read" : "missing from the start");
        if (exists(moved)) std::filesystem::rename(moved, source_path());
        on_progress = [&](const Path&) {
            if (exists(source_path())) std::filesystem::rename(source_path(), moved);
        };
        if (!during_read) std::filesystem::rename(source_path(), moved);
        BackupEngine engine(log.callback());
        std::string message;
        try {
            fan_out(engine, item);
        } catch (const std::system_error& failure) {
            message = failure.what();
        }
        EXPECT_EQ(message, io_text(ENOENT, source_path()));
        expect_nothing_left_behind();
    }
}

TEST_F(FanoutTest, CancelDuringTheReadLeavesNoPartialFile) {
    const SourceFile item = put_on_card();
    BackupEngine engine(log.callback());
    on_progress = [&](const Path&) { engine.cancel(); };
    EXPECT_THROW(fan_out(engine, item), core::BackupCancelled);
    expect_nothing_left_behind();
}

// An identical file in the second folder reports its size at once; a cancel there must take
// away the partial file already created for the first folder.
TEST_F(FanoutTest, CancelWhilePreparingRemovesThePartialFilesCreatedSoFar) {
    const SourceFile item = put_on_card();
    write_file(target(1), bytes);
    BackupEngine engine(log.callback());
    on_progress = [&](const Path& root) {
        if (root == roots[1]) engine.cancel();
    };
    EXPECT_THROW(fan_out(engine, item), core::BackupCancelled);
    EXPECT_TRUE(leftover_partials(roots[0]).empty());
    EXPECT_FALSE(exists(target(0)));
    EXPECT_FALSE(exists(target(2)));
    EXPECT_EQ(read_file(target(1)), bytes);
}

// Cancels at the first wait point met on a writer thread, that is at the start of the
// read-backs, and remembers the names of the threads that waited there.
class CancelOnWriterThread : public BackupEngine {
public:
    using BackupEngine::BackupEngine;

    void checkpoint() override {
        {
            std::lock_guard lock(mutex_);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (std::string(name).starts_with("VELDAN-Gravacao")) {
                writer_threads.insert(name);
                cancel();
            }
        }
        BackupEngine::checkpoint();
    }

    std::mutex mutex_;
    std::set<std::string> writer_threads;
};

TEST_F(FanoutTest, CancelDuringTheReadBacksLeavesNoPartialFile) {
    const SourceFile item = put_on_card();
    CancelOnWriterThread engine(log.callback());
    EXPECT_THROW(fan_out(engine, item), core::BackupCancelled);
    expect_nothing_left_behind();
    // The system keeps 15 characters of a thread name, so the number after the prefix is cut.
    EXPECT_EQ(engine.writer_threads, std::set<std::string>{"VELDAN-Gravacao"});
}

TEST_F(FanoutTest, ExfatFolderPublishesWithoutHardLinksBesideLinkedOnes) {
    testing::ExfatImage disk;
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    roots[2] = disk.path() / "Evento";
    std::filesystem::create_directories(roots[2]);
    const SourceFile item = put_on_card();
    BackupEngine engine(log.callback());

    const auto results = fan_out(engine, item);
    for (std::size_t f = 0; f < roots.size(); ++f) {
        EXPECT_EQ(triple(results.at(roots[f].string())), ok("copiado / SHA-256 conferido", target(f)));
        EXPECT_EQ(read_file(target(f)), bytes);
        EXPECT_EQ(list_tree(roots[f]), (std::vector<std::string>{"DCIM", "DCIM/A001.MOV"}));
    }
    const std::int64_t kept = core::fs::existing_status(target(2)).modified_ns;
    EXPECT_LE(std::llabs(kept - CARD_TIME_NS), 2'000'000'000LL) << kept;
}

}  // namespace
}  // namespace veldan::engine
