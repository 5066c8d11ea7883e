#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "engine/engine.hpp"
#include "engine/scan.hpp"
#include "spread_card.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using testing::make_fifo;
using testing::TempDir;
using testing::write_file;

// Counts the wait points the scan passes and can act at one of them.
class ObservedEngine : public BackupEngine {
public:
    // Adds up over all scans made with this engine and is not reset between them.
    int checkpoints = 0;
    // Gets the number of the current wait point, counted from 1. Left empty, it is skipped.
    std::function<void(int)> at_checkpoint;

    // The hook runs before the base call, so a cancel made inside it already takes effect at this
    // wait point and not one folder later.
    void checkpoint() override {
        ++checkpoints;
        if (at_checkpoint) at_checkpoint(checkpoints);
        BackupEngine::checkpoint();
    }
};

// Keeps the order of the result, so comparing with a vector checks the sorting as well as the
// names.
std::vector<std::string> relatives(const ScanResult& result) {
    std::vector<std::string> out;
    for (const auto& file : result.files) out.push_back(file.relative);
    return out;
}

// The folders below `root` as a top-down, depth-first walk in listing order meets them; the
// listing order is whatever the file system gives, so the test asks it too.
std::vector<std::string> expected_directories(const fs::path& root, const std::string& relative = "") {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root / relative)) {
        // is_directory() follows links, so a link to a folder would pass without the second test.
        if (!entry.is_directory() || entry.is_symlink()) continue;
        // No slash in front of a top-level name: "" gives "DCIM", and "DCIM" then gives
        // "DCIM/100CANON", the form the scan reports.
        const std::string child =
            relative.empty() ? entry.path().filename().string() : relative + "/" + entry.path().filename().string();
        // Added before the recursion so that a parent comes ahead of everything below it.
        out.push_back(child);
        for (auto& below : expected_directories(root, child)) out.push_back(std::move(below));
    }
    return out;
}

// Binding a Unix socket to a path creates the socket entry there, and closing the descriptor does
// not remove it. The ASSERT macros return from the function they stand in, so it must return void,
// and a failure here is recorded without ending the calling test by itself.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating zero.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

// Splits the time into seconds and the rest: 1714564800123456789 becomes 1714564800 s and
// 123456789 ns. Expects ns not to be negative, as the remainder would be negative too and
// utimensat accepts no such value. The access time is left alone, and a link would be stamped
// itself instead of its target.
void set_modified_ns(const fs::path& path, std::int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty card, a wait
// point count of 0 and an engine that was not cancelled.
class ScanTest : public ::testing::Test {
protected:
    TempDir tree;
    // Initialized from `tree`, which must therefore stay declared before it. The canonical form
    // has no links in it, so a link met below source() is one the test put there.
    const fs::path base = fs::canonical(tree.path());
    ObservedEngine engine;

    ScanTest() { fs::create_directories(source()); }

    fs::path source() const { return base / "card"; }
    // Missing parent folders need no folder() call first; camera_card() relies on that. The
    // default content is one byte.
    void put(const std::string& relative, std::string_view bytes = "x") const {
        write_file(source() / relative, bytes);
    }
    void folder(const std::string& relative) const { fs::create_directories(source() / relative); }

    // A camera card: two shooting folders, an empty one, a top-level file and a MISC folder.
    void camera_card() const {
        // The contents differ in length so that sizes can be told apart: 4, 6, 1, 4, 1, 1 and 1
        // bytes, 18 in all.
        put("DCIM/100CANON/IMG_0001.JPG", "0001");
        put("DCIM/100CANON/IMG_0002.JPG", "000002");
        put("DCIM/100CANON/SUB/deep.jpg", "d");
        put("DCIM/101CANON/IMG_0101.JPG", "0101");
        // Starts with the same letters as DCIM, so a selection of DCIM matched as a bare text
        // prefix would bring this file in too.
        put("DCIM2/other.jpg", "o");
        put("MISC/notes.txt", "n");
        put("top.txt", "t");
        folder("DCIM/EMPTY");
    }

    // The refusal message, or "" when the scan passes.
    std::string refusal(const std::vector<std::string>& selected = {}) {
        // Only input errors become text. An exception that is not a BackupInputError passes
        // through and fails the test.
        try {
            engine.scan(source(), selected);
        } catch (const core::BackupInputError& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(ScanTest, WholeSourceListsFilesWithSizeAndTimeAndEveryFolderInWalkOrder) {
    camera_card();
    set_modified_ns(source() / "DCIM/100CANON/IMG_0002.JPG", 1714564800123456789);

    const ScanResult result = engine.scan(source());

    // "/" comes before "2" in code point order, so everything in DCIM precedes DCIM2.
    EXPECT_EQ(relatives(result), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
                                                           "DCIM/100CANON/SUB/deep.jpg", "DCIM/101CANON/IMG_0101.JPG",
                                                           "DCIM2/other.jpg", "MISC/notes.txt", "top.txt"}));
    EXPECT_EQ(result.files[1].size, 6u);
    EXPECT_EQ(result.files[1].modified_ns, 1714564800123456789);
    EXPECT_EQ(result.total_bytes, 4u + 6u + 1u + 4u + 1u + 1u + 1u);
    // Empty folders are listed too, so every backup folder gets them; the source itself is not.
    EXPECT_EQ(result.directories, expected_directories(source()));
    // The comparison above checks the order but takes its names from the disk; this one holds the
    // names written out, so a folder missed by both the scan and the helper would still show.
    EXPECT_EQ(std::set<std::string>(result.directories.begin(), result.directories.end()),
              (std::set<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/SUB", "DCIM/101CANON", "DCIM/EMPTY",
                                     "DCIM2", "MISC"}));
}

TEST_F(ScanTest, EmptySource) {
    // A source with nothing in it is a valid scan, not a refusal.
    const ScanResult result = engine.scan(source());
    EXPECT_TRUE(result.files.empty());
    EXPECT_TRUE(result.directories.empty());
    EXPECT_EQ(result.total_bytes, 0u);
}

TEST_F(ScanTest, OneWaitPointPerFolderVisited) {
    camera_card();
    engine.scan(source());
    // The source and its seven folders.
    EXPECT_EQ(engine.checkpoints, 8);
}

// Preparing a job lists the card without an engine: the same files, and no wait point asked.
TEST_F(ScanTest, TheScanWithoutAnEngineListsTheSameFiles) {
    camera_card();
    int folders = 0;
    const ScanResult alone = scan_source(source(), {}, [&] { ++folders; });
    EXPECT_EQ(relatives(alone), relatives(engine.scan(source())));
    EXPECT_EQ(folders, 8);
    EXPECT_EQ(relatives(scan_source(source())), relatives(alone));
}

TEST_F(ScanTest, CancelStopsTheWalkAtTheNextFolder) {
    camera_card();
    // Wait point 1 belongs to the source itself, so the cancel comes at the first folder below it.
    engine.at_checkpoint = [&](int count) {
        if (count == 2) engine.cancel();
    };
    try {
        engine.scan(source());
        FAIL() << "the scan went on after a cancel";
    } catch (const core::BackupCancelled& error) {
        EXPECT_STREQ(error.what(), "Operação cancelada pelo operador.");
    }
    // A third wait point would mean that the walk had gone on to another folder.
    EXPECT_EQ(engine.checkpoints, 2);
    // The cancel stays: the same engine refuses to scan again.
    EXPECT_THROW(engine.scan(source()), core::BackupCancelled);
}

// Lower case, compared code point by code point: not numeric, not case folding, not bytes
// of the names as written.
TEST_F(ScanTest, FilesSortByTheirLowerCasePathInCodePointOrder) {
    // The names come in groups that each rule out one wrong order. By number, img_2 would precede
    // IMG_10. Folded, "ß" would become "ss" and land before "st". By the bytes as written, "É" (C3
    // 89) would precede "é" (C3 A9), and "B/x.jpg" would come before "a/z.jpg".
    for (const char* name : {"IMG_10.JPG", "img_2.jpg", "_x.jpg", "A.jpg", "ß.jpg", "st.jpg", "Éb.jpg", "éa.jpg",
                             "B/x.jpg", "a_b.jpg", "a/z.jpg"}) {
        put(name);
    }
    // In lower case "_" (5F) stands before "a" (61), while "." (2E), "/" (2F) and "_" order A.jpg,
    // a/z.jpg and a_b.jpg. "1" is less than "2", so IMG_10 leads img_2.
    EXPECT_EQ(relatives(engine.scan(source())),
              (std::vector<std::string>{"_x.jpg", "A.jpg", "a/z.jpg", "a_b.jpg", "B/x.jpg", "IMG_10.JPG", "img_2.jpg",
                                        "st.jpg", "ß.jpg", "éa.jpg", "Éb.jpg"}));
}

TEST_F(ScanTest, FilesWithEqualSortKeysKeepTheirListingOrder) {
    // All five become "foto.jpg" in lower case, so the key cannot separate them and the sort has
    // to be stable to keep the order of arrival.
    for (const char* name : {"FOTO.JPG", "foto.jpg", "Foto.jpg", "fOTO.jpg", "fotO.JPG"}) put(name);
    std::vector<std::string> listed;
    // Relies on an unchanged folder being listed in the same order twice.
    for (const auto& entry : fs::directory_iterator(source())) listed.push_back(entry.path().filename().string());
    EXPECT_EQ(relatives(engine.scan(source())), listed);
}

// Folders are walked one by one, yet their files come in the order of the whole paths: a name
// with a character below "/" sorts before the folder that shares its beginning.
TEST_F(ScanTest, FilesOfNestedFoldersSortByTheirWholePaths) {
    for (const char* name : {"a/b.jpg", "a.b/c.jpg", "a-c.jpg", "a0.jpg", "a/b/c.jpg", "ab/c.jpg"}) put(name);
    EXPECT_EQ(relatives(engine.scan(source())),
              (std::vector<std::string>{"a-c.jpg", "a.b/c.jpg", "a/b.jpg", "a/b/c.jpg", "a0.jpg", "ab/c.jpg"}));
}

// Two folders whose names differ only in letter case hold files of equal keys: those keep their
// walk order, the first folder listed first, key by key.
TEST_F(ScanTest, FilesOfFoldersDifferingInLetterCaseInterleaveByKey) {
    for (const char* name : {"X/1.jpg", "X/2.jpg", "x/1.jpg", "x/2.jpg"}) put(name);
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(source())) folders.push_back(entry.path().filename().string());
    ASSERT_EQ(folders.size(), 2U);
    EXPECT_EQ(relatives(engine.scan(source())),
              (std::vector<std::string>{folders[0] + "/1.jpg", folders[1] + "/1.jpg", folders[0] + "/2.jpg",
                                        folders[1] + "/2.jpg"}));
}

TEST_F(ScanTest, ReservedManifestNameIsListedLikeAnyFile) {
    // Placed at the top and one level down, since a filter on the name could act at either depth.
    put("VELDAN_REPORT.json");
    put("DCIM/VELDAN_REPORT.json");
    EXPECT_EQ(relatives(engine.scan(source())),
              (std::vector<std::string>{"DCIM/VELDAN_REPORT.json", "VELDAN_REPORT.json"}));
}

TEST_F(ScanTest, SystemFolderNamesAreOrdinaryFoldersBelowAFolderSource) {
    put("System Volume Information/IndexerVolumeGuid");
    put("$RECYCLE.BIN/S-1-5-21/desktop.ini");
    put("DCIM/$Recycle.Bin/x.jpg");
    const ScanResult result = engine.scan(source());
    // "$" (24) comes before the letters, which puts the recycle folder first.
    EXPECT_EQ(relatives(result),
              (std::vector<std::string>{"$RECYCLE.BIN/S-1-5-21/desktop.ini", "DCIM/$Recycle.Bin/x.jpg",
                                        "System Volume Information/IndexerVolumeGuid"}));
    EXPECT_EQ(std::set<std::string>(result.directories.begin(), result.directories.end()),
              (std::set<std::string>{"$RECYCLE.BIN", "$RECYCLE.BIN/S-1-5-21", "DCIM", "DCIM/$Recycle.Bin",
                                     "System Volume Information"}));
}

// A drive root is a folder that is its own parent; here that is only "/", so the scan runs in
// a child process confined to a fake card with chroot.
TEST_F(ScanTest, SystemFoldersAreSkippedAtTheTopOfADriveRootInAnyLetterCase) {
    // Without the right to call chroot the case cannot be set up, so it is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    put("DCIM/IMG_0001.JPG", "12345");
    // One level down these names are ordinary folders.
    put("DCIM/System Volume Information/kept.dat");
    // Skipped at the top: not walked (the pipes inside would be refused) and not tested for
    // links (the relative links lead to DCIM inside the confined tree).
    folder("System Volume Information");
    make_fifo(source() / "System Volume Information" / "pipe");
    folder("$Recycle.Bin");
    make_fifo(source() / "$Recycle.Bin" / "pipe");
    // Differs from the folder above only in letter case, so this needs a disk that keeps the two
    // apart. Being a link, it would end the scan if links were tested before the names to skip.
    fs::create_directory_symlink("DCIM", source() / "$RECYCLE.BIN");
    fs::create_directory_symlink("DCIM", source() / "SYSTEM VOLUME INFORMATION");

    // A failed expectation in the child would be recorded only in the child's copy of the test
    // state, so the child sends its result as text and the parent judges it.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::close(channel[0]);
        std::ostringstream out;
        // chroot alone leaves the working directory outside the new root; chdir moves it inside.
        if (::chroot(source().c_str()) != 0 || ::chdir("/") != 0) {
            out << "SKIP chroot: " << std::strerror(errno) << "\n";
        } else {
            // Nothing may be thrown past this point, or the child would go on as a second test
            // runner. An error becomes a line that matches no expected one.
            try {
                BackupEngine confined;
                const ScanResult result = confined.scan("/");
                // One line per entry: "D DCIM" for a folder, "F DCIM/IMG_0001.JPG 5" for a file
                // with its size.
                for (const auto& folder : result.directories) out << "D " << folder << "\n";
                for (const auto& file : result.files) out << "F " << file.relative << " " << file.size << "\n";
            } catch (const std::exception& error) {
                out << "ERROR " << error.what() << "\n";
            }
        }
        const std::string text = out.str();
        // A short write turns into exit status 1, which the parent checks. _exit leaves without
        // running exit handlers or flushing the output buffers copied from the parent.
        const ssize_t written = ::write(channel[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes only because the parent has closed its own copy of the
    // write end. Reading before waitpid matters too: a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child could not confine itself; the five characters of "SKIP " are cut off to leave the
    // reason.
    if (text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << text.substr(5);

    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::set<std::string> seen(lines.begin(), lines.end());
    // Compared as a set because the folders arrive in listing order. An "ERROR" line, or a skipped
    // folder that was walked after all, would be an extra element.
    EXPECT_EQ(seen, (std::set<std::string>{"D DCIM", "D DCIM/System Volume Information", "F DCIM/IMG_0001.JPG 5",
                                           "F DCIM/System Volume Information/kept.dat 1"}))
        << text;
}

TEST_F(ScanTest, SelectedFileBringsOnlyTheFoldersThatLeadToIt) {
    camera_card();
    const ScanResult result = engine.scan(source(), {"DCIM/100CANON/IMG_0001.JPG"});
    EXPECT_EQ(relatives(result), std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG"});
    // DCIM/100CANON/SUB is missing although it lies in a folder that was walked: it neither is
    // selected nor leads to the selected file. With a single chain of folders the order is fixed.
    EXPECT_EQ(result.directories, (std::vector<std::string>{"DCIM", "DCIM/100CANON"}));
    EXPECT_EQ(result.total_bytes, 4u);
    // Unselected branches are pruned before they are walked: source, DCIM, DCIM/100CANON.
    EXPECT_EQ(engine.checkpoints, 3);
}

TEST_F(ScanTest, SelectedFolderBringsEverythingInsideIt) {
    camera_card();
    const ScanResult result = engine.scan(source(), {"DCIM/100CANON"});
    EXPECT_EQ(relatives(result), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
                                                           "DCIM/100CANON/SUB/deep.jpg"}));
    // DCIM is listed because it leads to the selection, SUB because it lies inside; 101CANON is
    // neither.
    EXPECT_EQ(result.directories, (std::vector<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/SUB"}));
}

TEST_F(ScanTest, SelectionMatchesWholeSegmentsOnly) {
    camera_card();
    // Both new names continue "100CANON" without a slash, one as a folder and one as a file, so a
    // plain prefix test would accept them.
    put("DCIM/100CANONX/near.jpg");
    put("DCIM/100CANON.bak");
    const ScanResult result = engine.scan(source(), {"DCIM/100CANON", "MISC"});
    EXPECT_EQ(relatives(result), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
                                                           "DCIM/100CANON/SUB/deep.jpg", "MISC/notes.txt"}));
}

TEST_F(ScanTest, OverlappingSelectionsListEachFileOnce) {
    camera_card();
    const ScanResult result = engine.scan(source(), {"DCIM/100CANON/IMG_0001.JPG", "DCIM", "DCIM/100CANON"});
    EXPECT_EQ(relatives(result),
              (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG",
                                        "DCIM/100CANON/SUB/deep.jpg", "DCIM/101CANON/IMG_0101.JPG"}));
    // 15 bytes. IMG_0001.JPG falls under all three items, so counting it per item would give more.
    EXPECT_EQ(result.total_bytes, 4u + 6u + 1u + 4u);
    // EMPTY belongs here since the item "DCIM" takes in the whole folder, even where it holds no
    // file.
    EXPECT_EQ(std::set<std::string>(result.directories.begin(), result.directories.end()),
              (std::set<std::string>{"DCIM", "DCIM/100CANON", "DCIM/100CANON/SUB", "DCIM/101CANON", "DCIM/EMPTY"}));
}

TEST_F(ScanTest, EquivalentSpellingsOfOneSelection) {
    camera_card();
    const ScanResult reference = engine.scan(source(), {"DCIM/100CANON"});
    // A backslash separates names here although POSIX allows it inside one; doubled and trailing
    // separators and "." segments drop out.
    for (const std::string spelling :
         {"DCIM\\100CANON", "DCIM//100CANON", "./DCIM/./100CANON", "DCIM/100CANON/", "DCIM\\100CANON\\"}) {
        const ScanResult result = engine.scan(source(), {spelling});
        EXPECT_EQ(relatives(result), relatives(reference)) << spelling;
        EXPECT_EQ(result.directories, reference.directories) << spelling;
    }
}

// Camera cards are exFAT, whose names ignore letter case; the selection then matches the
// on-disk names whatever case the operator typed, and the paths keep the on-disk case.
TEST_F(ScanTest, SelectionIgnoresLetterCaseOnACardFileSystem) {
    testing::ExfatImage card;
    // The reason is set when the image cannot be used on this machine.
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    write_file(card.path() / "DCIM" / "100CANON" / "IMG_0001.JPG", "0001");
    write_file(card.path() / "DCIM" / "100CANON" / "IMG_0002.JPG", "0002");
    write_file(card.path() / "MISC" / "a.txt", "a");

    const ScanResult whole = engine.scan(card.path(), {"dcim"});
    EXPECT_EQ(relatives(whole), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG"}));
    EXPECT_EQ(whole.directories, (std::vector<std::string>{"DCIM", "DCIM/100CANON"}));

    // Each segment is typed in the other case, the file name included, yet the result shows the
    // names as stored.
    const ScanResult one = engine.scan(card.path(), {"dcim/100canon/img_0001.jpg"});
    EXPECT_EQ(relatives(one), std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG"});
    EXPECT_EQ(one.directories, (std::vector<std::string>{"DCIM", "DCIM/100CANON"}));
}

class ScanInvalidSelection : public ScanTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ScanInvalidSelection, IsRefusedQuotingTheItemAsGiven) {
    camera_card();
    // The valid "DCIM" goes first, so the refusal has to come from the second item, and its text
    // is quoted without any normalizing.
    EXPECT_EQ(refusal({"DCIM", GetParam()}), "Seleção inválida: " + GetParam());
    // Nothing is walked before every item passed.
    EXPECT_EQ(engine.checkpoints, 0);
}

// Covers ".." anywhere, even where the path would stay inside the source, a letter and colon in
// front, a leading separator of either kind, and items that name nothing once "." and separators
// are dropped.
INSTANTIATE_TEST_SUITE_P(Scan, ScanInvalidSelection,
                         ::testing::Values("..", "C:fotos", "c:", "/DCIM", "\\DCIM", "", ".", "./", "//",
                                           "DCIM/../MISC", "DCIM\\..\\..\\etc", "é:fotos"));

TEST_F(ScanTest, SelectionItemsAreCheckedInTheOrderGiven) {
    camera_card();
    // The path in this message is built from the normalized item, so "\" has become "/", unlike
    // the invalid-item message, which quotes it as typed.
    EXPECT_EQ(refusal({"MISC", "DCIM\\nada.jpg", ".."}),
              "Arquivo/pasta não encontrado ou link não aceito: " + (source() / "DCIM" / "nada.jpg").string());
    // The same bad items in the other order: whichever comes first decides the message.
    EXPECT_EQ(refusal({"MISC", "..", "DCIM\\nada.jpg"}), "Seleção inválida: ..");
    EXPECT_EQ(engine.checkpoints, 0);
}

TEST_F(ScanTest, SelectedLinksAreRefusedAsNotFound) {
    camera_card();
    // In turn, a link to a file, to a folder, to nothing and to itself. All get the message a
    // missing file gets.
    fs::create_symlink(source() / "top.txt", source() / "file-link");
    fs::create_directory_symlink(source() / "MISC", source() / "DCIM" / "folder-link");
    fs::create_symlink(source() / "gone", source() / "broken-link");
    fs::create_symlink(source() / "loop", source() / "loop");
    // One engine serves every item: a refusal, unlike a cancel, does not stop later scans.
    for (const std::string item : {"file-link", "DCIM/folder-link", "broken-link", "loop", "missing.jpg"}) {
        EXPECT_EQ(refusal({item}), "Arquivo/pasta não encontrado ou link não aceito: " + (source() / item).string())
            << item;
    }
}

// A link further up the selected path is not the item itself: the walk meets it and refuses it.
TEST_F(ScanTest, LinkedFolderOnTheWayToASelectedItemIsRefusedByTheWalk) {
    put("real/IMG_0001.JPG");
    fs::create_directory_symlink(source() / "real", source() / "linked");
    // The file exists behind the link, so the item passes its own check. The message names the
    // link, not the item.
    EXPECT_EQ(refusal({"linked/IMG_0001.JPG"}),
              "Link/junção não suportado na origem: " + (source() / "linked").string());
}

// Many items across many folders, matched through one shared set of keys: exactly the files
// named, sorted, and the folders that lead to them.
TEST_F(ScanTest, SelectionSpreadOverManyFoldersListsExactlyTheNamedFiles) {
    std::vector<std::string> selected = SpreadCard::make(source());
    put("DCIM/200VELDN/IMG_9999.JPG");
    const ScanResult result = engine.scan(source(), selected);
    // Plain byte order equals the scan's lower-case order only while the names do not mix letter
    // cases.
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(relatives(result), selected);
    std::vector<std::string> folders = expected_directories(source());
    // The folder is certain to be found because the put() above created it; erasing end() would be
    // undefined. The others keep their walk order.
    folders.erase(std::find(folders.begin(), folders.end(), "DCIM/200VELDN"));
    EXPECT_EQ(result.directories, folders);
    // The source, DCIM and every shooting folder; the unselected one is never walked.
    EXPECT_EQ(engine.checkpoints, 2 + SpreadCard::FOLDERS);
}

// One bad item, the entry it needs on disk, and the refusal expected for it.
struct SpreadRefusal {
    std::string name;
    // May be empty when the item needs nothing built.
    std::function<void(const fs::path& source)> make;
    std::string item;      // added after the many good ones
    std::string message;   // the part before the path
    std::string offender;  // relative to the source
};

class ScanSpreadRefusal : public ScanTest, public ::testing::WithParamInterface<SpreadRefusal> {};

// One bad item among many is caught however many good ones come before it.
TEST_P(ScanSpreadRefusal, OneBadItemAmongManyEndsTheScan) {
    const SpreadRefusal& c = GetParam();
    // Comes before c.make, whose links point at files and folders created here.
    std::vector<std::string> selected = SpreadCard::make(source());
    // Only the upper-case DCIM was created, so finding "dcim" means that the cases in another
    // spelling would name real files.
    if (fs::exists(source() / "dcim")) GTEST_SKIP() << "this disk ignores letter case";
    if (c.make) c.make(source());
    // Last in the list, so all the good items are checked before it.
    selected.push_back(c.item);
    EXPECT_EQ(refusal(selected), c.message + (source() / c.offender).string());
}

// A link that is the item itself is refused as not found, while one on the way is refused by the
// walk. For the latter the file has to exist behind the link; otherwise the item check would
// answer first with the not-found message.
INSTANTIATE_TEST_SUITE_P(
    Scan, ScanSpreadRefusal,
    ::testing::Values(
        // This disk keeps letter case: another spelling names nothing.
        SpreadRefusal{"FileInAnotherCase", {}, "DCIM/105VELDN/img_0051.jpg",
                      "Arquivo/pasta não encontrado ou link não aceito: ", "DCIM/105VELDN/img_0051.jpg"},
        SpreadRefusal{"FolderInAnotherCase", {}, "dcim/105VELDN/IMG_0051.JPG",
                      "Arquivo/pasta não encontrado ou link não aceito: ", "dcim/105VELDN/IMG_0051.JPG"},
        SpreadRefusal{"MissingFile", {}, "DCIM/111VELDN/IMG_9999.JPG",
                      "Arquivo/pasta não encontrado ou link não aceito: ", "DCIM/111VELDN/IMG_9999.JPG"},
        SpreadRefusal{"LinkedFile",
                      [](const fs::path& s) {
                          fs::create_symlink(s / SpreadCard::file(3, 1), s / "DCIM/103VELDN/IMG_LINK.JPG");
                      },
                      "DCIM/103VELDN/IMG_LINK.JPG", "Arquivo/pasta não encontrado ou link não aceito: ",
                      "DCIM/103VELDN/IMG_LINK.JPG"},
        SpreadRefusal{"LinkedFolderOnTheWay",
                      [](const fs::path& s) {
                          fs::create_directory_symlink(s / SpreadCard::folder(0), s / "DCIM/150VELDN");
                      },
                      "DCIM/150VELDN/IMG_0002.JPG", "Link/junção não suportado na origem: ", "DCIM/150VELDN"},
        // The same file twice, once through the link: the link is still met on the way.
        SpreadRefusal{"LinkedFolderToASelectedOne",
                      [](const fs::path& s) {
                          fs::create_directory_symlink(s / SpreadCard::folder(4), s / "DCIM/104LINK");
                      },
                      "DCIM/104LINK/IMG_0040.JPG", "Link/junção não suportado na origem: ", "DCIM/104LINK"}),
    [](const ::testing::TestParamInfo<SpreadRefusal>& info) { return info.param.name; });

// One entry that cannot be backed up, and the refusal it must cause.
struct Refusal {
    std::string name;
    // Called without a test for empty, so each case has to set it.
    std::function<void(const fs::path& source)> make;
    std::string offender;  // relative to the source
    std::string message;   // the part before the path
};

// Two tests share these cases, so an offender must lie inside DCIM but outside DCIM/101CANON and
// MISC; otherwise one of them would no longer hold.
class ScanRefusal : public ScanTest, public ::testing::WithParamInterface<Refusal> {};

// Anything but a plain folder or regular file inside what is read stops the whole scan.
TEST_P(ScanRefusal, EndsTheScanNamingThePath) {
    camera_card();
    GetParam().make(source());
    EXPECT_EQ(refusal(), GetParam().message + (source() / GetParam().offender).string());
    EXPECT_EQ(refusal({"DCIM"}), GetParam().message + (source() / GetParam().offender).string());
}

// The same thing inside an unselected folder, or beside the selection, is never looked at.
TEST_P(ScanRefusal, IsIgnoredOutsideTheSelection) {
    camera_card();
    GetParam().make(source());
    // The walk still passes through DCIM to reach 101CANON, so it sees 100CANON there but must not
    // enter it.
    EXPECT_EQ(refusal({"DCIM/101CANON", "MISC"}), "");
}

// The message depends on where a link leads: to a folder it is "Link/junção", while a link to a
// file, to nothing or to itself is "Link simbólico". In the last two cases, FF never occurs in
// UTF-8, and E9 opens a three-byte sequence that "r" cannot continue. A hex escape takes in every
// hex digit after it, so the character that follows must not be one, as "." and "r" are not.
INSTANTIATE_TEST_SUITE_P(
    Scan, ScanRefusal,
    ::testing::Values(
        Refusal{"FolderLink",
                [](const fs::path& s) { fs::create_directory_symlink(s / "MISC", s / "DCIM/100CANON/SUB/link"); },
                "DCIM/100CANON/SUB/link", "Link/junção não suportado na origem: "},
        Refusal{"FolderLinkToOutside",
                [](const fs::path& s) { fs::create_directory_symlink("/", s / "DCIM/100CANON/root"); },
                "DCIM/100CANON/root", "Link/junção não suportado na origem: "},
        Refusal{"FileLink",
                [](const fs::path& s) { fs::create_symlink(s / "top.txt", s / "DCIM/100CANON/IMG_LINK.JPG"); },
                "DCIM/100CANON/IMG_LINK.JPG", "Link simbólico não suportado na origem: "},
        Refusal{"BrokenLink",
                [](const fs::path& s) { fs::create_symlink(s / "nothing", s / "DCIM/100CANON/broken.jpg"); },
                "DCIM/100CANON/broken.jpg", "Link simbólico não suportado na origem: "},
        Refusal{"LinkLoop",
                [](const fs::path& s) { fs::create_symlink(s / "DCIM/100CANON/loop", s / "DCIM/100CANON/loop"); },
                "DCIM/100CANON/loop", "Link simbólico não suportado na origem: "},
        Refusal{"Fifo", [](const fs::path& s) { make_fifo(s / "DCIM/100CANON/pipe"); }, "DCIM/100CANON/pipe",
                "Arquivo especial não suportado: "},
        Refusal{"Socket", [](const fs::path& s) { make_socket(s / "DCIM/100CANON/sock"); }, "DCIM/100CANON/sock",
                "Arquivo especial não suportado: "},
        // Two such names would be recorded alike once made readable, and one copy would hide
        // the other in every report and check.
        Refusal{"FileNameNotUtf8",
                [](const fs::path& s) { write_file(s / "DCIM/100CANON/IMG_\xff.JPG", "latin-1 bytes"); },
                "DCIM/100CANON/IMG_\xff.JPG", "Nome com codificação inválida (não é UTF-8) na origem: "},
        Refusal{"FolderNameNotUtf8",
                [](const fs::path& s) { write_file(s / "DCIM/100CANON/F\xe9rias/IMG_0001.JPG", "x"); },
                "DCIM/100CANON/F\xe9rias", "Nome com codificação inválida (não é UTF-8) na origem: "}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(ScanTest, UnselectedLinkToASelectedFolderIsNotLookedAt) {
    camera_card();
    // The links lead to selected things, but their own names are not selected, and it is the name
    // that counts. A scan of the whole source would refuse both.
    fs::create_directory_symlink(source() / "DCIM", source() / "DCIM-link");
    fs::create_symlink(source() / "top.txt", source() / "top-link.txt");
    EXPECT_EQ(relatives(engine.scan(source(), {"DCIM/101CANON", "top.txt"})),
              (std::vector<std::string>{"DCIM/101CANON/IMG_0101.JPG", "top.txt"}));
}

// The wait point comes before the folder is listed, so the folder can vanish right there.
TEST_F(ScanTest, FolderThatCannotBeListedEndsTheScan) {
    put("DCIM/IMG_0001.JPG");
    // At wait point 2 the source has been listed and DCIM is about to be, so it is known to the
    // walk but gone from the disk.
    engine.at_checkpoint = [&](int count) {
        if (count == 2) fs::remove_all(source() / "DCIM");
    };
    try {
        engine.scan(source());
        FAIL() << "a folder that could not be listed was passed over";
    } catch (const core::BackupInputError& error) {
        const std::string message = error.what();
        // rfind with start 0 can match only at the beginning, so this tests for a prefix. The path
        // and the system's reason are then looked for separately, leaving the text between them
        // open.
        EXPECT_EQ(message.rfind("Não foi possível ler a origem: ", 0), 0u) << message;
        EXPECT_NE(message.find((source() / "DCIM").string()), std::string::npos) << message;
        EXPECT_NE(message.find(std::strerror(ENOENT)), std::string::npos) << message;
    }
}

TEST_F(ScanTest, UnreadableSourceIsRefused) {
    const std::string prefix = "Não foi possível ler a origem: ";
    try {
        // The scan must report a source that does not exist, not return an empty result.
        engine.scan(base / "nowhere");
        FAIL() << "a missing source was scanned";
    } catch (const core::BackupInputError& error) {
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find(std::strerror(ENOENT)), std::string::npos) << error.what();
    }
    // Here only the prefix is checked; the reason the system gives is left open.
    write_file(base / "file", "x");
    try {
        engine.scan(base / "file");
        FAIL() << "a file was scanned as a source";
    } catch (const core::BackupInputError& error) {
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace veldan::engine
