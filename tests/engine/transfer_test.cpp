#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <thread>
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
using std::filesystem::create_symlink;
using std::filesystem::exists;
using testing::list_tree;
using testing::read_file;
using testing::write_file;

constexpr std::int64_t CARD_TIME_NS = 1700000000123456789;
const std::string JOB = "0123456789ab";

// Bytes whose value depends on the position, so a dropped, repeated or shifted block shows.
std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xFF);
    return out;
}

// 9 MB moves as two full blocks and a short one.
const std::vector<std::uint64_t> NINE_MB_BLOCKS = {BLOCK_SIZE, BLOCK_SIZE, 9'000'000 - 2 * BLOCK_SIZE};
// A copy read back as it is written reports every block twice: written, then read back.
const std::vector<std::uint64_t> NINE_MB_WRITTEN_AND_READ_BACK = {BLOCK_SIZE, BLOCK_SIZE, 9'000'000 - 2 * BLOCK_SIZE,
                                                                  BLOCK_SIZE, BLOCK_SIZE, 9'000'000 - 2 * BLOCK_SIZE};

void set_modified_ns(const Path& path, std::int64_t ns) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The text of the I/O error the file-system layer raises for `path`.
std::string io_text(int code, const Path& path) {
    return std::system_error(code, std::generic_category(), path.string()).what();
}

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// The partial file of `target` made as the engine's `number`th partial file.
Path partial_of(const Path& target, int number = 1) {
    return target.parent_path() / (target.filename().string() + ".veldan-partial-" + JOB + "-" + std::to_string(number));
}

std::vector<std::string> leftover_partials(const Path& root) {
    std::vector<std::string> out;
    for (const auto& name : list_tree(root)) {
        if (name.find(".veldan-partial-") != std::string::npos) out.push_back(name);
    }
    return out;
}

// Everything below `root` with file bytes and link texts, to prove a failure changed nothing.
std::map<std::string, std::string> snapshot(const Path& root) {
    std::map<std::string, std::string> out;
    if (!exists(root)) return out;
    for (const auto& relative : list_tree(root)) {
        const Path path = root / relative;
        if (std::filesystem::is_symlink(path)) {
            out[relative] = "link to " + std::filesystem::read_symlink(path).string();
        } else if (std::filesystem::is_regular_file(path)) {
            out[relative] = read_file(path);
        } else {
            out[relative] = "(folder)";
        }
    }
    return out;
}

class TransferTest : public testing::EngineTest {
protected:
    TransferTest() { std::filesystem::create_directories(root); }

    BackupEngine engine{log.callback()};
    Path root = destination("dest") / "Evento";

    // Puts a file on the card with a known modification time and returns its scan entry.
    SourceFile card(const std::string& relative, const std::string& bytes, std::int64_t modified_ns = CARD_TIME_NS) {
        card_file(relative, bytes);
        set_modified_ns(source() / relative, modified_ns);
        return item(relative);
    }
    SourceFile item(const std::string& relative) const {
        const auto status = core::fs::existing_status(source() / relative);
        return {relative, status.size, status.modified_ns};
    }
    std::pair<std::string, Path> copy(const SourceFile& file, const Progress& progress = {}, bool readback = true,
                                      bool rename_conflicts = false) {
        const std::string bytes = read_file(source() / file.relative);
        return engine._copy_file(source() / file.relative, root, root / file.relative, sha256_hex(bytes), file, JOB,
                                 progress, readback, rename_conflicts);
    }
};

// ---- hashing and the unchanged-source test ------------------------------------------

TEST_F(TransferTest, HashReadsInBlocksAndReportsEachOne) {
    const std::string bytes = pattern(9'000'000);
    write_file(tree / "A001.MOV", bytes);
    std::vector<std::uint64_t> amounts;
    EXPECT_EQ(engine._hash_file(tree / "A001.MOV", [&](std::uint64_t n) { amounts.push_back(n); }), sha256_hex(bytes));
    EXPECT_EQ(amounts, NINE_MB_BLOCKS);

    write_file(tree / "empty", "");
    amounts.clear();
    EXPECT_EQ(engine._hash_file(tree / "empty", [&](std::uint64_t n) { amounts.push_back(n); }),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(amounts.empty());
}

// A read-back goes around the page cache where it can, in page-sized requests near the end of
// the file and with the next block fetched while one is hashed: every size must still come out
// whole, in the same blocks, on a disk and on a memory file system alike.
TEST_F(TransferTest, HashFromTheDeviceSeesEveryByteInTheSameBlocks) {
    testing::TmpfsMount memory(64 << 20);
    std::vector<Path> folders = {tree / "disk"};
    if (memory.skip_reason().empty()) folders.push_back(memory.path());
    const std::vector<std::size_t> sizes = {0,          1,          4095,           4096,          4097, 100'000,
                                            BLOCK_SIZE - 1, BLOCK_SIZE, BLOCK_SIZE + 1, 2 * BLOCK_SIZE + 4097};
    for (const auto& folder : folders) {
        for (const std::size_t size : sizes) {
            const std::string bytes = pattern(size, static_cast<unsigned>(size));
            const Path path = folder / ("f" + std::to_string(size));
            write_file(path, bytes);
            std::vector<std::uint64_t> amounts;
            EXPECT_EQ(engine._hash_file(path, [&](std::uint64_t n) { amounts.push_back(n); }, true), sha256_hex(bytes))
                << path;
            std::vector<std::uint64_t> expected(size / BLOCK_SIZE, BLOCK_SIZE);
            if (size % BLOCK_SIZE != 0) expected.push_back(size % BLOCK_SIZE);
            EXPECT_EQ(amounts, expected) << path;
            std::filesystem::remove(path);
        }
    }
}

TEST_F(TransferTest, HashFromTheDeviceStopsAtTheNextBlockOnCancel) {
    write_file(tree / "A001.MOV", pattern(9'000'000));
    int blocks = 0;
    EXPECT_THROW(engine._hash_file(
                     tree / "A001.MOV",
                     [&](std::uint64_t) {
                         ++blocks;
                         engine.cancel();
                     },
                     true),
                 core::BackupCancelled);
    EXPECT_EQ(blocks, 1);
}

TEST_F(TransferTest, HashStopsAtTheNextBlockOnCancel) {
    write_file(tree / "A001.MOV", pattern(9'000'000));
    int blocks = 0;
    EXPECT_THROW(engine._hash_file(tree / "A001.MOV",
                                   [&](std::uint64_t) {
                                       ++blocks;
                                       engine.cancel();
                                   }),
                 core::BackupCancelled);
    EXPECT_EQ(blocks, 1);
}

TEST_F(TransferTest, HashOfAMissingFileIsAnIoError) {
    EXPECT_EQ(message_of([&] { engine._hash_file(tree / "missing"); }), io_text(ENOENT, tree / "missing"));
}

TEST_F(TransferTest, StatMatchesWantsTheScannedSizeAndNanosecondTime) {
    const SourceFile scanned = card("IMG_0001.JPG", "jpeg bytes");
    create_symlink(source() / "IMG_0001.JPG", tree / "link.jpg");
    EXPECT_TRUE(BackupEngine::_stat_matches(source() / "IMG_0001.JPG", scanned));
    EXPECT_TRUE(BackupEngine::_stat_matches(tree / "link.jpg", scanned)) << "links are followed";

    SourceFile bigger = scanned;
    bigger.size += 1;
    EXPECT_FALSE(BackupEngine::_stat_matches(source() / "IMG_0001.JPG", bigger));
    SourceFile older = scanned;
    older.modified_ns -= 1;
    EXPECT_FALSE(BackupEngine::_stat_matches(source() / "IMG_0001.JPG", older));

    EXPECT_THROW(BackupEngine::_stat_matches(source() / "gone.jpg", scanned), std::system_error);
}

// ---- destination folders and alternative names --------------------------------------

TEST_F(TransferTest, SafeDirectoryCreatesEachLevelAndAcceptsExistingFolders) {
    std::filesystem::create_directories(root / "DCIM");
    BackupEngine::_ensure_safe_directory(root, "DCIM/100CANON/./sub");
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/sub"}));
}

TEST_F(TransferTest, SafeDirectoryRefusesALinkAndCreatesNothingThroughIt) {
    const Path elsewhere = destination("elsewhere");
    std::filesystem::create_directories(root / "DCIM");
    create_directory_symlink(elsewhere, root / "DCIM" / "100CANON");
    EXPECT_EQ(message_of([&] { BackupEngine::_ensure_safe_directory(root, "DCIM/100CANON/sub"); }),
              "Link/junção no caminho do destino: " + (root / "DCIM" / "100CANON").string());
    EXPECT_TRUE(list_tree(elsewhere).empty());
}

TEST_F(TransferTest, SafeDirectoryMeetingAFileIsAnIoError) {
    write_file(root / "DCIM", "not a folder");
    EXPECT_EQ(message_of([&] { BackupEngine::_ensure_safe_directory(root, "DCIM/100CANON"); }),
              io_text(EEXIST, root / "DCIM"));
    EXPECT_EQ(read_file(root / "DCIM"), "not a folder");
}

struct NameCase {
    const char* name;
    const char* first_alternative;
};

class TransferAlternativeName : public TransferTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TransferAlternativeName, PutsTheNumberBeforeTheLastExtension) {
    const SourceFile file{GetParam().name, 3, CARD_TIME_NS};
    EXPECT_EQ(engine._resolve_conflict(root / GetParam().name, sha256_hex("abc"), file),
              std::make_pair(root / GetParam().first_alternative, false));
}

INSTANTIATE_TEST_SUITE_P(TransferNames, TransferAlternativeName,
                         ::testing::Values(NameCase{"IMG_0001.JPG", "IMG_0001_VELDAN_2.JPG"},
                                           NameCase{"archive.tar.gz", "archive.tar_VELDAN_2.gz"},
                                           NameCase{".hidden", ".hidden_VELDAN_2"},
                                           NameCase{"no_extension", "no_extension_VELDAN_2"},
                                           NameCase{"trailing.", "trailing._VELDAN_2"},
                                           NameCase{"ação.mov", "ação_VELDAN_2.mov"}));

TEST_F(TransferTest, AlternativeNamesPassOverLinksFoldersAndOtherContent) {
    const std::string bytes = "same bytes";
    const SourceFile file{"IMG_0001.JPG", bytes.size(), CARD_TIME_NS};
    write_file(tree / "identical.jpg", bytes);
    // A link is passed over even when it leads to identical bytes: it is never accepted as a copy.
    create_symlink(tree / "identical.jpg", root / "IMG_0001_VELDAN_2.JPG");
    std::filesystem::create_directories(root / "IMG_0001_VELDAN_3.JPG");
    write_file(root / "IMG_0001_VELDAN_4.JPG", "diff bytes");
    write_file(root / "IMG_0001_VELDAN_5.JPG", "other size");
    write_file(root / "IMG_0001_VELDAN_6.JPG", bytes);
    EXPECT_EQ(engine._resolve_conflict(root / "IMG_0001.JPG", sha256_hex(bytes), file),
              std::make_pair(root / "IMG_0001_VELDAN_6.JPG", true));

    std::filesystem::remove(root / "IMG_0001_VELDAN_6.JPG");
    EXPECT_EQ(engine._resolve_conflict(root / "IMG_0001.JPG", sha256_hex(bytes), file),
              std::make_pair(root / "IMG_0001_VELDAN_6.JPG", false));
}

TEST_F(TransferTest, AlternativeNamesRunOutAfter999) {
    const SourceFile file{"IMG_0001.JPG", 5, CARD_TIME_NS};
    for (int n = 2; n <= 999; ++n) write_file(root / ("IMG_0001_VELDAN_" + std::to_string(n) + ".JPG"), "x");
    EXPECT_EQ(message_of([&] { engine._resolve_conflict(root / "IMG_0001.JPG", sha256_hex("abcde"), file); }),
              "Muitos arquivos com o mesmo nome em " + root.string());
}

// ---- one copy ---------------------------------------------------------------------------

TEST_F(TransferTest, CopyWritesVerifiesAndPublishesWithTheSourcesMetadata) {
    const std::string bytes = pattern(9'000'000);
    const SourceFile file = card("DCIM/100CANON/A001.MOV", bytes);
    ASSERT_EQ(::chmod((source() / file.relative).c_str(), 0640), 0);
    std::vector<std::uint64_t> amounts;

    const auto [status, target] = copy(file, [&](std::uint64_t n) { amounts.push_back(n); });

    EXPECT_EQ(status, "copiado / SHA-256 conferido");
    EXPECT_EQ(target, root / "DCIM/100CANON/A001.MOV");
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(amounts, NINE_MB_WRITTEN_AND_READ_BACK);
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/A001.MOV"}));
    const auto published = core::fs::existing_status(target);
    EXPECT_EQ(published.modified_ns, CARD_TIME_NS);
    EXPECT_EQ(published.mode, 0640u);
    EXPECT_TRUE(log.of("warning").empty());
}

TEST_F(TransferTest, CopyOfAnEmptyFile) {
    const SourceFile file = card("EMPTY.TXT", "");
    EXPECT_EQ(copy(file).first, "copiado / SHA-256 conferido");
    EXPECT_EQ(read_file(root / "EMPTY.TXT"), "");
    EXPECT_TRUE(leftover_partials(root).empty());
}

TEST_F(TransferTest, CopyWithDeferredReadBackSaysTheCheckIsPending) {
    const std::string bytes = pattern(5'000'000);
    const SourceFile file = card("A001.MOV", bytes);
    EXPECT_EQ(copy(file, {}, false), std::make_pair(std::string("copiado / checagem pendente"), root / "A001.MOV"));
    EXPECT_EQ(read_file(root / "A001.MOV"), bytes);
    EXPECT_TRUE(leftover_partials(root).empty());
}

TEST_F(TransferTest, IdenticalFileAtTheTargetIsKeptAsItIs) {
    const std::string bytes = pattern(5'000'000);
    const SourceFile file = card("DCIM/A001.MOV", bytes);
    write_file(root / "DCIM/A001.MOV", bytes);
    set_modified_ns(root / "DCIM/A001.MOV", 1500000000000000000);
    const auto before = core::fs::existing_status(root / "DCIM/A001.MOV");
    std::vector<std::uint64_t> amounts;

    EXPECT_EQ(copy(file, [&](std::uint64_t n) { amounts.push_back(n); }),
              std::make_pair(std::string("já existia / SHA-256 conferido"), root / "DCIM/A001.MOV"));
    EXPECT_EQ(amounts, std::vector<std::uint64_t>{5'000'000}) << "the whole size in one call";
    EXPECT_EQ(core::fs::existing_status(root / "DCIM/A001.MOV").modified_ns, before.modified_ns);
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"DCIM", "DCIM/A001.MOV"}));
}

TEST_F(TransferTest, DifferentFileAtTheTargetTakesAnAlternativeNameWhenAllowed) {
    const SourceFile file = card("DCIM/IMG_0001.JPG", "new frame");
    write_file(root / "DCIM/IMG_0001.JPG", "older shot");

    EXPECT_EQ(copy(file, {}, true, true),
              std::make_pair(std::string("copiado / SHA-256 conferido"), root / "DCIM/IMG_0001_VELDAN_2.JPG"));
    EXPECT_EQ(read_file(root / "DCIM/IMG_0001.JPG"), "older shot");
    EXPECT_EQ(read_file(root / "DCIM/IMG_0001_VELDAN_2.JPG"), "new frame");

    // The next run finds its own earlier copy under the alternative name.
    std::vector<std::uint64_t> amounts;
    const Progress record = [&](std::uint64_t n) { amounts.push_back(n); };
    EXPECT_EQ(copy(file, record, true, true),
              std::make_pair(std::string("já existia (nome alternativo) / SHA-256 conferido"),
                             root / "DCIM/IMG_0001_VELDAN_2.JPG"));
    EXPECT_EQ(amounts, std::vector<std::uint64_t>{9});
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"DCIM", "DCIM/IMG_0001.JPG", "DCIM/IMG_0001_VELDAN_2.JPG"}));
}

TEST_F(TransferTest, PauseHoldsTheCopyAtABlockBoundaryWithItsPartialFile) {
    const std::string bytes = pattern(9'000'000);
    const SourceFile file = card("A001.MOV", bytes);
    std::promise<void> paused;
    std::atomic<bool> resumed{false};
    bool moved_while_paused = false;
    int blocks = 0;
    const Progress progress = [&](std::uint64_t) {
        if (++blocks == 1) {
            engine.pause();
            paused.set_value();
        } else if (!resumed) {
            moved_while_paused = true;
        }
    };
    std::pair<std::string, Path> result;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            result = copy(file, progress);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    paused.get_future().wait();
    EXPECT_TRUE(exists(partial_of(root / "A001.MOV")));
    EXPECT_FALSE(exists(root / "A001.MOV"));
    resumed = true;
    engine.resume();
    worker.join();

    ASSERT_FALSE(failure);
    EXPECT_FALSE(moved_while_paused);
    EXPECT_EQ(result.first, "copiado / SHA-256 conferido");
    EXPECT_EQ(read_file(root / "A001.MOV"), bytes);
    EXPECT_TRUE(leftover_partials(root).empty());
}

// ---- finalizing a partial file ----------------------------------------------------------

TEST_F(TransferTest, FinalizeRefusesAPartialFileThatIsNotTheCopy) {
    const std::string bytes = "frame bytes";
    const SourceFile file = card("IMG_0001.JPG", bytes);
    const Path target = root / "IMG_0001.JPG";
    const Path part = partial_of(target);
    const auto finalize = [&] {
        engine._finalize_part(source() / "IMG_0001.JPG", part, target, sha256_hex(bytes), file, true);
    };

    write_file(part, bytes + "!");
    EXPECT_EQ(message_of(finalize), "Tamanho incorreto na cópia: " + target.string());
    write_file(part, "frame byteZ");
    EXPECT_EQ(message_of(finalize), "SHA-256 divergente na transferência: " + target.string());
    EXPECT_FALSE(exists(target));

    write_file(part, bytes);
    write_file(target, "someone else's");
    EXPECT_EQ(message_of(finalize), "Outro arquivo apareceu no destino: " + target.string());
    EXPECT_EQ(read_file(target), "someone else's");
}

TEST_F(TransferTest, FinalizeWarnsWhenMetadataCannotBeCopiedAndStillPublishes) {
    const std::string bytes = "frame bytes";
    const SourceFile file{"IMG_0001.JPG", bytes.size(), CARD_TIME_NS};
    const Path target = root / "IMG_0001.JPG";
    write_file(partial_of(target), bytes);

    EXPECT_EQ(engine._finalize_part(tree / "gone.jpg", partial_of(target), target, sha256_hex(bytes), file, true),
              "copiado / SHA-256 conferido");
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Metadados não preservados em IMG_0001.JPG: " +
                                                    io_text(ENOENT, tree / "gone.jpg")});
}

// ---- copying with retries -----------------------------------------------------------

struct PersistentFailure {
    const char* name;
    const char* relative;
    // Spoils the destination (or, for `wrong_hash`, nothing) before the copy.
    std::function<void(const Path& tree, const Path& root, const Path& target)> arrange;
    // The message of every attempt.
    std::function<std::string(const Path& root, const Path& target, const Path& source)> message;
    int attempts;
    bool wrong_hash = false;
};

class CopyRetries : public TransferTest, public ::testing::WithParamInterface<PersistentFailure> {};

TEST_P(CopyRetries, RetriesOnlyWhatAnotherAttemptCouldFix) {
    const PersistentFailure& failure = GetParam();
    const std::string bytes = "frame bytes";
    const SourceFile file = card(failure.relative, bytes);
    const Path source_path = source() / failure.relative;
    const Path target = root / failure.relative;
    failure.arrange(tree.path(), root, target);
    const auto before = snapshot(tree / "dest");

    const CopyResult result = engine._copy_with_retries(
        source_path, root, target, sha256_hex(failure.wrong_hash ? "other" : bytes), file, JOB, 2, {});

    const std::string message = failure.message(root, target, source_path);
    std::string joined;
    std::vector<core::Json> attempts;
    std::vector<std::string> warnings;
    for (int n = 1; n <= failure.attempts; ++n) {
        joined += (n > 1 ? " | " : "") + message;
        attempts.push_back({{"file", failure.relative}, {"destination", root.string()}, {"attempt", n}});
        if (n < failure.attempts)
            warnings.push_back("Tentativa " + std::to_string(n) + " falhou: " + message + ". Tentando novamente.");
    }
    EXPECT_EQ(result.status, "ERRO");
    EXPECT_EQ(result.error, joined);
    EXPECT_EQ(result.target, target);
    EXPECT_EQ(log.of("attempt"), attempts);
    EXPECT_EQ(log.texts(), warnings);
    EXPECT_EQ(snapshot(tree / "dest"), before);
    EXPECT_TRUE(leftover_partials(tree.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    CopyFailures, CopyRetries,
    ::testing::Values(
        PersistentFailure{"DifferentFileAtTarget", "IMG_0001.JPG",
                          [](const Path&, const Path&, const Path& target) { write_file(target, "older shot"); },
                          [](const Path&, const Path& target, const Path&) {
                              return "CONFLITO: o destino já contém um arquivo diferente: " + target.string();
                          },
                          1},
        // A link is refused even when it leads to identical bytes.
        PersistentFailure{"TargetIsALink", "IMG_0001.JPG",
                          [](const Path& tree, const Path&, const Path& target) {
                              write_file(tree / "same.jpg", "frame bytes");
                              create_symlink(tree / "same.jpg", target);
                          },
                          [](const Path&, const Path& target, const Path&) {
                              return "Destino é link/junção, recusado: " + target.string();
                          },
                          1},
        // "Link/junção" starts with a capital letter: the marker does not match, so it is retried.
        PersistentFailure{"SubfolderIsALink", "DCIM/IMG_0001.JPG",
                          [](const Path& tree, const Path& root, const Path&) {
                              std::filesystem::create_directories(tree / "dest" / "outside");
                              create_directory_symlink(tree / "dest" / "outside", root / "DCIM");
                          },
                          [](const Path& root, const Path&, const Path&) {
                              return "Link/junção no caminho do destino: " + (root / "DCIM").string();
                          },
                          3},
        PersistentFailure{
            "FolderAtTarget", "IMG_0001.JPG",
            [](const Path&, const Path&, const Path& target) { std::filesystem::create_directories(target); },
            [](const Path&, const Path& target, const Path&) {
                return "Há uma pasta no caminho do arquivo: " + target.string();
            },
            3},
        // Whether to try again is the failure's kind, never its words: a name that holds those of
        // a conflict is retried like any other.
        PersistentFailure{
            "FolderAtATargetNamedLikeAConflict", "CONFLITO: IMG_0001.JPG",
            [](const Path&, const Path&, const Path& target) { std::filesystem::create_directories(target); },
            [](const Path&, const Path& target, const Path&) {
                return "Há uma pasta no caminho do arquivo: " + target.string();
            },
            3},
        // Opening a named pipe would block the copy for good.
        PersistentFailure{"PipeAtTarget", "IMG_0001.JPG",
                          [](const Path&, const Path&, const Path& target) { testing::make_fifo(target); },
                          [](const Path&, const Path& target, const Path&) {
                              return "Há uma pasta no caminho do arquivo: " + target.string();
                          },
                          3},
        PersistentFailure{"BackupFolderMissing", "IMG_0001.JPG",
                          [](const Path&, const Path& root, const Path&) { std::filesystem::remove(root); },
                          [](const Path& root, const Path&, const Path&) {
                              return "Pasta de destino indisponível: " + root.string();
                          },
                          3},
        PersistentFailure{"FileWhereAFolderBelongs", "DCIM/IMG_0001.JPG",
                          [](const Path&, const Path& root, const Path&) { write_file(root / "DCIM", "a file"); },
                          [](const Path& root, const Path&, const Path&) { return io_text(EEXIST, root / "DCIM"); }, 3},
        PersistentFailure{"BytesDoNotHashToTheExpectedValue", "IMG_0001.JPG",
                          [](const Path&, const Path&, const Path&) {},
                          [](const Path&, const Path&, const Path& source) {
                              return "A origem mudou ou houve erro na leitura: " + source.string();
                          },
                          3, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, SourceChangedDuringTheCopyIsNotRetried) {
    const SourceFile file = card("A001.MOV", pattern(9'000'000));
    const Path source_path = source() / "A001.MOV";
    bool touched = false;
    const Progress touch = [&](std::uint64_t) {
        if (!touched) set_modified_ns(source_path, CARD_TIME_NS + 1'000'000'000);
        touched = true;
    };
    const CopyResult result = engine._copy_with_retries(source_path, root, root / "A001.MOV",
                                                        sha256_hex(read_file(source_path)), file, JOB, 2, touch);
    EXPECT_EQ(result.status, "ERRO");
    EXPECT_EQ(result.error, "A origem foi alterada durante a cópia: " + source_path.string());
    EXPECT_EQ(log.of("attempt").size(), 1u);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_TRUE(list_tree(root).empty());
}

// A file that turns up under the target's name while the copy runs is never replaced; the
// next attempt looks at it afresh.
TEST_F(TransferTest, FileAppearingAtTheTargetDuringTheCopyIsLeftAlone) {
    struct Case {
        std::string interloper;
        std::string status;
        std::vector<std::string> errors;
    };
    const std::string bytes = pattern(9'000'000);
    const Path target = root / "A001.MOV";
    const std::string appeared = "Outro arquivo apareceu no destino: " + target.string();
    for (const Case& c : {Case{bytes, "já existia / SHA-256 conferido", {}},
                          Case{"another camera's clip",
                               "ERRO",
                               {appeared, "CONFLITO: o destino já contém um arquivo diferente: " + target.string()}}}) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        const SourceFile file = card("A001.MOV", bytes);
        bool written = false;
        const Progress interfere = [&](std::uint64_t) {
            if (!written) write_file(target, c.interloper);
            written = true;
        };
        const CopyResult result =
            engine._copy_with_retries(source() / "A001.MOV", root, target, sha256_hex(bytes), file, JOB, 2, interfere);
        std::string joined;
        for (const auto& error : c.errors) joined += (joined.empty() ? "" : " | ") + error;
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error, joined);
        EXPECT_EQ(read_file(target), c.interloper);
        EXPECT_EQ(list_tree(root), std::vector<std::string>{"A001.MOV"});
    }
    EXPECT_EQ(log.of("attempt").size(), 4u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Tentativa 1 falhou: " + appeared + ". Tentando novamente.",
                                                     "Tentativa 1 falhou: " + appeared + ". Tentando novamente."}));
}

// Bytes that reach the partial file wrong (here: changed behind the copy's back) are caught
// by reading the copy back; a deferred read-back leaves that to the final check.
TEST_F(TransferTest, ReadBackCatchesACopyThatDiffersFromWhatWasRead) {
    const std::string bytes = pattern(9'000'000);
    const SourceFile file = card("A001.MOV", bytes);
    const Path target = root / "A001.MOV";
    int blocks = 0;
    int copies = 0;
    const Progress spoil = [&](std::uint64_t) {
        if (++blocks != 3) return;
        const int fd = ::open(partial_of(target, ++copies).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "?", 1, 4'500'000), 1);
        ::close(fd);
    };

    const CopyResult verified =
        engine._copy_with_retries(source() / "A001.MOV", root, target, sha256_hex(bytes), file, JOB, 0, spoil, true);
    EXPECT_EQ(verified.status, "ERRO");
    EXPECT_EQ(verified.error, "SHA-256 divergente na transferência: " + target.string());
    EXPECT_TRUE(list_tree(root).empty());

    blocks = 0;
    const CopyResult deferred =
        engine._copy_with_retries(source() / "A001.MOV", root, target, sha256_hex(bytes), file, JOB, 0, spoil, false);
    EXPECT_EQ(deferred.status, "copiado / checagem pendente");
    EXPECT_NE(sha256_hex(read_file(target)), sha256_hex(bytes));
}

TEST_F(TransferTest, CancelDuringACopyLeavesNeitherPartialFileNorTarget) {
    const SourceFile file = card("DCIM/A001.MOV", pattern(9'000'000));
    int blocks = 0;
    const Progress cancel = [&](std::uint64_t) {
        ++blocks;
        engine.cancel();
    };
    EXPECT_THROW(engine._copy_with_retries(source() / "DCIM/A001.MOV", root, root / "DCIM/A001.MOV",
                                           sha256_hex(read_file(source() / "DCIM/A001.MOV")), file, JOB, 2, cancel),
                 core::BackupCancelled);
    EXPECT_EQ(blocks, 1);
    EXPECT_EQ(log.of("attempt").size(), 1u);
    EXPECT_EQ(list_tree(root), std::vector<std::string>{"DCIM"});
}

// ---- real file systems ------------------------------------------------------------------

#define SKIP_UNLESS_MOUNTED(mount) \
    if (!(mount).skip_reason().empty()) GTEST_SKIP() << (mount).skip_reason()

TEST_F(TransferTest, FullDiskFailsEveryAttemptAndLeavesTheDiskEmpty) {
    testing::TmpfsMount disk(1 << 20);
    SKIP_UNLESS_MOUNTED(disk);
    const SourceFile file = card("A001.MOV", pattern(2 << 20));
    const Path target = disk.path() / "A001.MOV";

    const CopyResult result = engine._copy_with_retries(source() / "A001.MOV", disk.path(), target,
                                                        sha256_hex(read_file(source() / "A001.MOV")), file, JOB, 1, {});
    const std::string first = io_text(ENOSPC, partial_of(target, 1));
    EXPECT_EQ(result.status, "ERRO");
    EXPECT_EQ(result.error, first + " | " + io_text(ENOSPC, partial_of(target, 2)));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Tentativa 1 falhou: " + first + ". Tentando novamente."});
    EXPECT_TRUE(list_tree(disk.path()).empty());
}

// exFAT has no hard links: publication renames the partial file without replacing anything,
// and the copy must end up as complete and as dated as a linked one.
TEST_F(TransferTest, ExfatDestinationGetsACompleteDatedCopyAndNoPartialFile) {
    testing::ExfatImage disk;
    SKIP_UNLESS_MOUNTED(disk);
    const std::string bytes = pattern(9'000'000);
    const SourceFile file = card("DCIM/A001.MOV", bytes);
    root = disk.path() / "Evento";
    std::filesystem::create_directories(root);

    EXPECT_EQ(copy(file), std::make_pair(std::string("copiado / SHA-256 conferido"), root / "DCIM/A001.MOV"));
    EXPECT_EQ(read_file(root / "DCIM/A001.MOV"), bytes);
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"DCIM", "DCIM/A001.MOV"}));
    // exFAT keeps coarser times than nanoseconds.
    const std::int64_t kept = core::fs::existing_status(root / "DCIM/A001.MOV").modified_ns;
    EXPECT_LE(std::llabs(kept - CARD_TIME_NS), 2'000'000'000LL) << kept;
    EXPECT_TRUE(log.of("warning").empty());
}

// Camera cards ignore letter case: a name differing only in case is the same file and is
// never replaced.
TEST_F(TransferTest, ExfatNamesThatDifferOnlyInCaseAreOneFile) {
    testing::ExfatImage disk;
    SKIP_UNLESS_MOUNTED(disk);
    const SourceFile file = card("IMG_0001.JPG", "new frame");
    const auto arrange = [&](const std::string& folder, const std::string& bytes) {
        root = disk.path() / folder;
        write_file(root / "img_0001.jpg", bytes);
    };

    arrange("identical", "new frame");
    EXPECT_EQ(copy(file).first, "já existia / SHA-256 conferido");
    EXPECT_EQ(list_tree(root), std::vector<std::string>{"img_0001.jpg"});

    arrange("conflict", "older shot");
    EXPECT_EQ(message_of([&] { copy(file); }),
              "CONFLITO: o destino já contém um arquivo diferente: " + (root / "IMG_0001.JPG").string());
    EXPECT_EQ(read_file(root / "img_0001.jpg"), "older shot");

    arrange("renamed", "older shot");
    EXPECT_EQ(copy(file, {}, true, true).second, root / "IMG_0001_VELDAN_2.JPG");
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"IMG_0001_VELDAN_2.JPG", "img_0001.jpg"}));
    EXPECT_EQ(read_file(root / "img_0001.jpg"), "older shot");
    EXPECT_EQ(read_file(root / "IMG_0001_VELDAN_2.JPG"), "new frame");
}

}  // namespace
}  // namespace veldan::engine
