/*
 * Runs BackupEngine::validate against folders on disk and checks what it returns or how it
 * refuses. Each fixture test gets its own temporary tree with a small card in it, builds a
 * BackupConfig with request(), changes the fields under test, then reads the ValidatedRequest or
 * compares the text that refusal() catches. Two parameterised suites turn table rows into requests
 * that place the backup folder against what is read, first with a few selected folders and then
 * with a long list of single files. Tests that need a mount or a disk image skip themselves when
 * their helper gives a reason. The last two tests call the path helpers directly, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "spread_card.hpp"
#include "support/env_var.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::engine {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::TempDir;
using testing::write_file;

// A card with a DCIM folder and a few sibling folders to use as destinations, all real
// folders so that resolving them touches the file system the way a run does.
class ValidateTest : public ::testing::Test {
protected:
    // Must stay above base: members are initialised in the order they are declared, and base reads
    // tree.path().
    TempDir tree;
    // Resolved once, since validation answers with resolved paths.
    const fs::path base = fs::canonical(tree.path());
    BackupEngine engine;

    // The body runs after the members are initialised, so base already points at an existing
    // folder when card() uses it. DCIM and MISC are siblings so that a test can select one and
    // write to the other.
    ValidateTest() {
        fs::create_directories(card() / "DCIM" / "100CANON");
        fs::create_directories(card() / "MISC");
    }

    fs::path card() const { return base / "card"; }
    // Makes the folder, with any missing parents, and returns its absolute path. Asking again for
    // an existing folder is no error, so tests may call it several times with the same name.
    fs::path folder(const std::string& relative) const {
        fs::create_directories(base / relative);
        return base / relative;
    }

    // A request that passes validation as long as the destinations do: the source is the card, and
    // fields not set here, such as retries, selected and allow_root, keep the defaults of
    // BackupConfig. Tests overwrite just the field they are about.
    BackupConfig request(std::vector<std::string> destinations, std::string folder_name = "Evento") const {
        BackupConfig cfg;
        cfg.source = card().string();
        cfg.destinations = std::move(destinations);
        cfg.folder_name = std::move(folder_name);
        return cfg;
    }

    // The refusal message, or "" when the request is valid.
    std::string refusal(const BackupConfig& cfg) {
        try {
            // The result is dropped because callers want the message alone. A std::system_error,
            // as thrown for a missing folder, is not caught below: it leaves this method and fails
            // the test, so it can't pass for an accepted request.
            engine.validate(cfg);
        } catch (const core::BackupInputError& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(ValidateTest, ReturnsResolvedSourceBackupFoldersInOrderAndTrimmedName) {
    fs::create_directory_symlink(card(), base / "card-link");
    // The trailing empty component adds a slash, so the second destination reads a/../a/ and has
    // to come back as plain a.
    BackupConfig cfg = request({folder("b").string(), (base / "a" / ".." / "a" / "").string()}, "  Evento  ");
    // The destination above is just text until validate resolves it, so the folder can be made
    // afterwards. It has to exist before the call, as a missing destination is an error.
    folder("a");
    cfg.source = (base / "card-link").string();

    const ValidatedRequest out = engine.validate(cfg);

    EXPECT_EQ(out.source, card());
    // An ASSERT, not an EXPECT: it ends the test here if the count is wrong, before the elements
    // are indexed.
    ASSERT_EQ(out.backup_folders.size(), 2u);
    EXPECT_EQ(out.backup_folders[0], base / "b" / "Evento");
    EXPECT_EQ(out.backup_folders[1], base / "a" / "Evento");
    EXPECT_EQ(out.folder_name, "Evento");
    // The backup folders are created by the run, never by validation.
    EXPECT_FALSE(fs::exists(base / "b" / "Evento"));
    EXPECT_FALSE(fs::exists(base / "a" / "Evento"));
}

TEST_F(ValidateTest, SourceWithTildeIsTakenFromTheHomeFolder) {
    // With HOME set to the tree, "~/card" has to expand to base/card, which is the card of the
    // fixture.
    EnvVar home("HOME", base.string());
    const ValidatedRequest out = engine.validate([&] {
        BackupConfig cfg = request({folder("out").string()});
        cfg.source = "~/card";
        return cfg;
    }());
    EXPECT_EQ(out.source, card());
}

TEST_F(ValidateTest, RelativePathsAreTakenFromTheCurrentFolder) {
    // The current folder belongs to the whole process, so the old one is kept here and put back
    // once validate has returned. The expectations come after that and still hold, since base is
    // absolute.
    const fs::path previous = fs::current_path();
    fs::current_path(base);
    BackupConfig cfg = request({"out/"}, "Evento");
    folder("out");
    cfg.source = "./card";
    const ValidatedRequest out = engine.validate(cfg);
    fs::current_path(previous);
    EXPECT_EQ(out.source, card());
    EXPECT_EQ(out.backup_folders, std::vector<fs::path>{base / "out" / "Evento"});
}

// "/" is its own drive root here: the selection alone keeps the backup folder out of what is read.
TEST_F(ValidateTest, SelectionInsideTheRootOfTheSystem) {
    // The first component of an absolute path is "/", so the next one is the top folder that holds
    // the tree: for a base of /tmp/x it is "tmp". Selecting it makes the backup folder part of
    // what is read.
    const std::string top = (*std::next(base.begin())).string();
    BackupConfig cfg = request({folder("out").string()});
    cfg.source = "/";
    // A selected item need not exist for validation to pass. This one contains nothing of the
    // tree, so the destination is accepted even though it lies below the source "/".
    cfg.selected = {"no-such-folder-of-veldan"};
    EXPECT_EQ(refusal(cfg), "");
    cfg.selected = {top};
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (base / "out" / "Evento").string());
    // An empty selection means the whole source is read, so the refusal is the same as with the
    // top folder selected.
    cfg.selected = {};
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (base / "out" / "Evento").string());
}

TEST_F(ValidateTest, EmptyFolderNameNeedsAllowRootAndThenTheDestinationIsTheBackupFolder) {
    EXPECT_EQ(refusal(request({folder("out").string()}, "")), "Use um nome de pasta com 1 a 150 caracteres.");

    // The spaces are trimmed before the name is judged, so this counts as an empty name, and
    // allow_root then lets it through.
    BackupConfig cfg = request({folder("out").string()}, "  ");
    cfg.allow_root = true;
    const ValidatedRequest out = engine.validate(cfg);
    EXPECT_EQ(out.folder_name, "");
    ASSERT_EQ(out.backup_folders.size(), 1u);
    EXPECT_EQ(out.backup_folders[0], base / "out");
}

TEST_F(ValidateTest, MissingSourceOrDestinationIsThePlatformNotFoundErrorNamingIt) {
    BackupConfig missing_source = request({folder("out").string()});
    missing_source.source = (base / "nowhere").string();
    const struct {
        BackupConfig cfg;
        std::string message;
    } cases[] = {
        {missing_source, "Não foi possível acessar a origem " + (base / "nowhere").string() +
                             ": não encontrado (No such file or directory)."},
        {request({folder("out").string(), (base / "nowhere").string()}),
         "Não foi possível acessar o destino " + (base / "nowhere").string() +
             ": não encontrado (No such file or directory)."},
    };
    // ADD_FAILURE and EXPECT don't stop the test, so a wrong result for the source still leaves
    // the destination case to run.
    for (const auto& c : cases) {
        try {
            engine.validate(c.cfg);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const core::BackupInputError& error) {
            // Handlers are tried from the top, so this one has to come before std::system_error:
            // an input error would land here even if its type derived from the other.
            ADD_FAILURE() << "a missing folder must stay the system's error, got: " << error.what();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ENOENT);
            // The whole text is compared, so anything added around the message, such as a second
            // copy of the system's description, would fail here.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(ValidateTest, DestinationOnAReadOnlyFileSystemIsRefused) {
    testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    ASSERT_EQ(disk.make_read_only(), "");
    // The first destination is writable, so the refusal has to come from testing each destination
    // and has to name the second one.
    EXPECT_EQ(refusal(request({folder("out").string(), disk.path().string()})),
              "Não é possível gravar no destino " + disk.path().string() +
                  ": sistema de arquivos somente leitura (Read-only file system).");
}

TEST_F(ValidateTest, SourceThatIsAFileIsRefused) {
    write_file(base / "photo.jpg", "x");
    BackupConfig cfg = request({folder("out").string()});
    cfg.source = (base / "photo.jpg").string();
    EXPECT_EQ(refusal(cfg), "A origem precisa ser uma unidade ou pasta válida.");
}

TEST_F(ValidateTest, DestinationThatIsAFileIsNamedByItsResolvedPath) {
    write_file(base / "notes.txt", "x");
    // The request names the link while the expected message names notes.txt, so the path is
    // resolved before the folder check reports it.
    fs::create_symlink(base / "notes.txt", base / "notes-link");
    EXPECT_EQ(refusal(request({folder("out").string(), (base / "notes-link").string()})),
              "O destino não é uma pasta: " + (base / "notes.txt").string());
}

TEST_F(ValidateTest, RetriesFromZeroToFive) {
    // Both ends of the range are accepted, and the loop below takes the nearest values outside it,
    // -1 and 6.
    for (int retries : {0, 5}) {
        BackupConfig cfg = request({folder("out").string()});
        cfg.retries = retries;
        EXPECT_EQ(refusal(cfg), "") << retries;
    }
    for (int retries : {-1, 6}) {
        BackupConfig cfg = request({folder("out").string()});
        cfg.retries = retries;
        EXPECT_EQ(refusal(cfg), "Número inválido de tentativas.") << retries;
    }
}

TEST_F(ValidateTest, NoDestinations) { EXPECT_EQ(refusal(request({})), "Adicione pelo menos um destino."); }

// The first failing check decides the message.
TEST_F(ValidateTest, ChecksRunInOrder) {
    // Starts with four faults at once: a bad name, a missing source, no destination and too many
    // retries. Each step below repairs the fault just reported and leaves the later ones in place,
    // which shows the order: name, source exists, source is a folder, some destination is given,
    // retries, then the destinations themselves.
    BackupConfig cfg = request({}, "a|b");
    cfg.source = (base / "nowhere").string();
    cfg.retries = 9;
    EXPECT_EQ(refusal(cfg), "Nome inválido: não use / \\ : * ? \" < > | nem ponto/espaço no final.");

    cfg.folder_name = "Evento";
    // A missing source is a std::system_error, which refusal() does not catch, so this step calls
    // validate directly.
    EXPECT_THROW(engine.validate(cfg), std::system_error);

    write_file(base / "file", "x");
    cfg.source = (base / "file").string();
    EXPECT_EQ(refusal(cfg), "A origem precisa ser uma unidade ou pasta válida.");

    cfg.source = card().string();
    EXPECT_EQ(refusal(cfg), "Adicione pelo menos um destino.");

    // This destination is missing too, yet the retries are reported: they are checked before any
    // destination is looked up on disk.
    cfg.destinations = {(base / "nowhere").string()};
    EXPECT_EQ(refusal(cfg), "Número inválido de tentativas.");

    // Each destination passes every check before the next one is looked at.
    cfg.retries = 2;
    // If the existence of both destinations were checked first, the missing second one would throw
    // a std::system_error instead of this refusal.
    cfg.destinations = {card().string(), (base / "nowhere").string()};
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (card() / "Evento").string());
}

// One row of the placement table. The name becomes the suffix of the test name, so it has to be
// unique in the table and made of letters, digits and underscores.
struct Placement {
    std::string name;
    std::vector<std::string> selected;
    std::string destination;  // relative to the temporary tree; "" for the tree itself
    std::string folder_name;  // "" with allow_root
    std::string message;      // with {} for the backup folder; "" when accepted
};

class ValidatePlacement : public ValidateTest, public ::testing::WithParamInterface<Placement> {};

// Turns a row into a request with one destination. The row InsideTheSource has destination
// "card/MISC" and name "Evento", so the backup folder is base/card/MISC/Evento, and that path
// replaces {} in the expected message.
TEST_P(ValidatePlacement, BackupFolderAgainstWhatIsRead) {
    const Placement& p = GetParam();
    const fs::path destination = p.destination.empty() ? base : folder(p.destination);
    BackupConfig cfg = request({destination.string()}, p.folder_name);
    cfg.selected = p.selected;
    // An empty name is refused without allow_root, so rows that use the destination itself as the
    // backup folder need it switched on.
    cfg.allow_root = p.folder_name.empty();
    const fs::path backup_folder = p.folder_name.empty() ? destination : destination / p.folder_name;

    std::string expected = p.message;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, backup_folder.string());
    EXPECT_EQ(refusal(cfg), expected);
}

// The rows cover both directions. A backup folder at or below something read gives the "destino"
// message; one that contains something read gives the "origem" message. With DCIM\100CANON
// selected, card/DCIM/Saida is accepted because neither contains the other, while with DCIM
// selected the same folder is refused.
INSTANTIATE_TEST_SUITE_P(
    Validate, ValidatePlacement,
    ::testing::Values(
        Placement{"BesideTheSource", {}, "out", "Evento", ""},
        // card2 starts with the text "card" but is not inside it.
        Placement{"SiblingWithCommonPrefix", {}, "card2", "", ""},
        Placement{"InsideTheSource", {}, "card/MISC", "Evento", "O destino fica dentro da origem: {}"},
        Placement{"TheSourceItself", {}, "card", "Evento", "O destino fica dentro da origem: {}"},
        // A backup folder equal to the source is inside it: that check comes first.
        Placement{"BackupFolderEqualsTheSource", {}, "", "card", "O destino fica dentro da origem: {}"},
        Placement{"ParentOfTheSourceAsBackupFolder", {}, "", "", "A origem fica dentro da pasta de backup: {}"},
        Placement{"NextToASelectedFolder", {"DCIM"}, "card", "Backups", ""},
        Placement{"BesideTheSelectedFolderInsideIt", {"DCIM\\100CANON"}, "card/DCIM", "Saida", ""},
        Placement{"InsideTheSelectedFolder", {"DCIM"}, "card/DCIM", "Saida", "O destino fica dentro da origem: {}"},
        Placement{"InsideASelectedFolderGivenWithBackslashes",
                  {"MISC", "DCIM\\100CANON"},
                  "card/DCIM/100CANON",
                  "X",
                  "O destino fica dentro da origem: {}"},
        Placement{"SameAsTheSelectedFolder", {"DCIM"}, "card", "DCIM", "O destino fica dentro da origem: {}"},
        Placement{
            "SourceRootHoldingTheSelection", {"DCIM"}, "card", "", "A origem fica dentro da pasta de backup: {}"}),
    [](const ::testing::TestParamInfo<Placement>& info) { return info.param.name; });

TEST_F(ValidateTest, DestinationLinkedIntoTheSourceIsRefusedWhereItLeads) {
    // By its spelling, base/innocent lies beside the card. It is inside the source only once the
    // link is followed, and the message shows the path it leads to.
    fs::create_directory_symlink(card() / "MISC", base / "innocent");
    EXPECT_EQ(refusal(request({(base / "innocent").string()})),
              "O destino fica dentro da origem: " + (card() / "MISC" / "Evento").string());
}

TEST_F(ValidateTest, DestinationSpelledInAnotherCaseOnACaseInsensitiveCardIsStillInsideIt) {
    testing::ExfatImage card_image;
    if (!card_image.skip_reason().empty()) GTEST_SKIP() << card_image.skip_reason();
    // Made in one letter case and requested in another: on this disk both spellings open the same
    // folder. The expected message keeps the spelling of the request.
    fs::create_directories(card_image.path() / "DCIM" / "Saida");
    BackupConfig cfg = request({(card_image.path() / "dcim" / "saida").string()});
    cfg.source = card_image.path().string();
    cfg.selected = {"DCIM"};
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (card_image.path() / "dcim" / "saida" / "Evento").string());

    // Now the source and the backup folder are one folder in two spellings. Equal folders count as
    // inside, so the "destino" message is expected, as for equal paths in the placement table.
    cfg.source = (card_image.path() / "DCIM").string();
    cfg.selected = {};
    cfg.destinations = {(card_image.path() / "dcim").string()};
    cfg.folder_name = "";
    cfg.allow_root = true;
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (card_image.path() / "dcim").string());
}

// The same card folder reached through a second mount has other names but is the same folder
// on disk: what is read is recognised by identity, not by spelling.
TEST_F(ValidateTest, SourceSeenThroughABindMountIsRecognisedOnDisk) {
    testing::BindMount second(card());
    if (!second.skip_reason().empty()) GTEST_SKIP() << second.skip_reason();

    // Nothing is selected, so the whole card is read. MISC under the mount shares no path prefix
    // with the card beyond the tree that may hold both, so comparing text would not find the
    // overlap.
    EXPECT_EQ(refusal(request({(second.path() / "MISC").string()})),
              "O destino fica dentro da origem: " + (second.path() / "MISC" / "Evento").string());
    // A backup folder that does not exist yet is placed by its nearest existing ancestor.
    EXPECT_EQ(refusal(request({second.path().string()}, "Novo")),
              "O destino fica dentro da origem: " + (second.path() / "Novo").string());

    // The backup folder is now the mounted card itself, and the selected DCIM lies in it: the
    // overlap is found from the other direction.
    BackupConfig cfg = request({second.path().string()}, "");
    cfg.allow_root = true;
    cfg.selected = {"DCIM"};
    EXPECT_EQ(refusal(cfg), "A origem fica dentro da pasta de backup: " + second.path().string());

    // The source named through the mount, the destination through the card's own path.
    cfg = request({card().string()}, "");
    cfg.allow_root = true;
    cfg.source = (second.path() / "DCIM").string();
    EXPECT_EQ(refusal(cfg), "A origem fica dentro da pasta de backup: " + card().string());

    // Beside the selection is still fine through the mount.
    cfg = request({(second.path() / "MISC").string()});
    cfg.selected = {"DCIM"};
    EXPECT_EQ(refusal(cfg), "");
}

// The selection matches names without regard to letter case, so on a disk that keeps DCIM and
// dcim apart both are read: a backup folder inside either is inside what is read.
TEST_F(ValidateTest, FolderDifferingOnlyInCaseFromASelectedOneIsReadToo) {
    fs::create_directories(card() / "dcim" / "100CANON");
    // On a disk that ignores letter case, the line above finds the existing DCIM and makes no
    // second folder, which leaves nothing to test.
    if (fs::equivalent(card() / "dcim", card() / "DCIM")) GTEST_SKIP() << "this disk ignores letter case";

    BackupConfig cfg = request({(card() / "dcim").string()});
    cfg.selected = {"DCIM"};
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (card() / "dcim" / "Evento").string());

    // The reverse of the case above: the item is written as dcim/100CANON but also matches
    // DCIM/100CANON, so a backup folder at DCIM would hold something that is read.
    cfg = request({(card() / "DCIM").string()}, "");
    cfg.allow_root = true;
    cfg.selected = {"dcim/100CANON"};
    EXPECT_EQ(refusal(cfg), "A origem fica dentro da pasta de backup: " + (card() / "DCIM").string());

    // MISC matches the selection in no letter case, so ignoring case must not widen the refusal to
    // other folders of the card.
    cfg = request({(card() / "MISC").string()});
    cfg.selected = {"DCIM"};
    EXPECT_EQ(refusal(cfg), "");
}

// Like Placement, except that an empty destination means the card and not the tree around it, and
// that the selection is the list of the spread card followed by extra.
struct SpreadPlacement {
    std::string name;
    std::vector<std::string> extra;  // items added after the many of the spread card
    std::string destination;         // relative to the card
    std::string folder_name;
    std::string message;  // with {} for the backup folder; "" when accepted
};

class ValidateSpreadPlacement : public ValidateTest, public ::testing::WithParamInterface<SpreadPlacement> {};

// A distribution names every file on its own. Each item counts, the last as much as the first,
// whether the backup folder is placed by its names or by what the disk holds.
TEST_P(ValidateSpreadPlacement, BackupFolderAgainstManySelectedFiles) {
    const SpreadPlacement& p = GetParam();
    std::vector<std::string> selected = SpreadCard::make(card());
    if (fs::exists(card() / "dcim")) GTEST_SKIP() << "this disk ignores letter case";
    // The extra items go at the end, so a row that depends on one fails if the check stops before
    // the last item.
    selected.insert(selected.end(), p.extra.begin(), p.extra.end());
    // The destination is not created here, unlike in the smaller table. A row has to name a folder
    // that the fixture or SpreadCard::make has already put on the card.
    const fs::path destination = p.destination.empty() ? card() : card() / p.destination;
    BackupConfig cfg = request({destination.string()}, p.folder_name);
    cfg.selected = selected;
    cfg.allow_root = p.folder_name.empty();

    std::string expected = p.message;
    const fs::path backup_folder = p.folder_name.empty() ? destination : destination / p.folder_name;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, backup_folder.string());
    EXPECT_EQ(refusal(cfg), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Validate, ValidateSpreadPlacement,
    ::testing::Values(
        SpreadPlacement{"BesideTheSelectedFilesOfAFolder", {}, "DCIM/105VELDN", "Saida", ""},
        SpreadPlacement{"AnUnselectedFileOfTheirFolder", {}, "DCIM/105VELDN", "IMG_0051.JPG", ""},
        SpreadPlacement{"OutsideEverySelectedFolder", {}, "MISC", "Saida", ""},
        SpreadPlacement{"ASelectedFile", {}, "DCIM/105VELDN", "IMG_0050.JPG", "O destino fica dentro da origem: {}"},
        SpreadPlacement{"TheFirstFolderOfTheCard", {}, "DCIM/100VELDN", "IMG_0000.JPG",
                        "O destino fica dentro da origem: {}"},
        SpreadPlacement{"AroundTheSelectedFiles", {}, "", "DCIM", "A origem fica dentro da pasta de backup: {}"},
        SpreadPlacement{"ASelectedFolderNamedLast", {"MISC"}, "MISC", "Saida", "O destino fica dentro da origem: {}"},
        // Only the path as a whole says where an item that climbs out of its folder leads.
        SpreadPlacement{"AnItemThatClimbsIntoAnotherFolder",
                        {"DCIM/105VELDN/../../MISC"},
                        "MISC",
                        "Saida",
                        "O destino fica dentro da origem: {}"},
        // Read all the same: the scan matches names in any letter case.
        SpreadPlacement{"AFileNamedInAnotherCase",
                        {"dcim/105veldn/img_0051.jpg"},
                        "DCIM/105VELDN",
                        "IMG_0051.JPG",
                        "O destino fica dentro da origem: {}"}),
    [](const ::testing::TestParamInfo<SpreadPlacement>& info) { return info.param.name; });

// The disk's identity of what is read holds however many items name it.
TEST_F(ValidateTest, ManySelectedFilesSeenThroughABindMountAreRecognisedOnDisk) {
    BackupConfig cfg = request({});
    cfg.selected = SpreadCard::make(card());
    testing::BindMount second(card());
    if (!second.skip_reason().empty()) GTEST_SKIP() << second.skip_reason();
    // Sets the fields that place the backup folder and leaves the long selection alone, so the
    // list is built once for the four calls. Every call overwrites the same three fields, so none
    // depends on the one before.
    const auto refusal_at = [&](const fs::path& destination, const std::string& folder_name) {
        cfg.destinations = {destination.string()};
        cfg.folder_name = folder_name;
        cfg.allow_root = folder_name.empty();
        return refusal(cfg);
    };
    // From here on this local hides the fixture's folder() method.
    const fs::path folder = second.path() / SpreadCard::folder(7);
    EXPECT_EQ(refusal_at(folder, "IMG_0074.JPG"),
              "O destino fica dentro da origem: " + (folder / "IMG_0074.JPG").string());
    // Single files are selected, not the folder around them, so a new name beside them is
    // accepted, while the folder itself, checked next, contains them and is refused.
    EXPECT_EQ(refusal_at(folder, "Saida"), "");
    EXPECT_EQ(refusal_at(folder, ""), "A origem fica dentro da pasta de backup: " + folder.string());
    EXPECT_EQ(refusal_at(second.path() / "MISC", ""), "");
}

// On a card that ignores letter case, the names the disk gives decide, for each item.
TEST_F(ValidateTest, ManySelectedFilesOnACaseInsensitiveCardAreRecognisedInAnyCase) {
    testing::ExfatImage card_image;
    if (!card_image.skip_reason().empty()) GTEST_SKIP() << card_image.skip_reason();
    BackupConfig cfg = request({});
    cfg.source = card_image.path().string();
    cfg.selected = SpreadCard::make(card_image.path());
    // Spelled in lower case although the items come from SpreadCard::make: the disk opens the same
    // folder, and the file name below has to match its selected item too. The message repeats the
    // lower-case spelling.
    const fs::path folder = card_image.path() / "dcim" / "107veldn";
    cfg.destinations = {folder.string()};
    cfg.folder_name = "img_0074.jpg";
    EXPECT_EQ(refusal(cfg), "O destino fica dentro da origem: " + (folder / "img_0074.jpg").string());
    // Ignoring letter case must not stretch the selection to the whole folder: a name that matches
    // no selected file is still accepted.
    cfg.folder_name = "Saida";
    EXPECT_EQ(refusal(cfg), "");
}

TEST_F(ValidateTest, RepeatedBackupFolder) {
    const fs::path out = folder("out");
    fs::create_directory_symlink(out, base / "out-link");
    const std::string shown = (out / "Evento").string();
    // The repeat is the first and third entry with another folder between them, so comparing
    // neighbours would miss it.
    EXPECT_EQ(refusal(request({out.string(), folder("other").string(), out.string()})), "Destino repetido: " + shown);
    // Different spellings of one folder are still one folder.
    EXPECT_EQ(refusal(request({out.string(), (out / "").string()})), "Destino repetido: " + shown);
    // The link has a different name, but it resolves to out before the backup folders are
    // compared, so the message shows out/Evento.
    EXPECT_EQ(refusal(request({out.string(), (base / "out-link").string()})), "Destino repetido: " + shown);
}

TEST_F(ValidateTest, FoldersDifferingInLetterCaseAreDistinctOnThisPlatform) {
    // Relies on the temporary tree being on a disk that keeps letter case. Elsewhere both calls
    // would open one folder and there would be nothing distinct to accept.
    const ValidatedRequest out = engine.validate(request({folder("Out").string(), folder("out").string()}));
    EXPECT_EQ(out.backup_folders.size(), 2u);
}

TEST_F(ValidateTest, NestedBackupFolders) {
    const std::string outer = folder("A").string();
    const std::string inner = folder("A/B").string();
    const std::string nested = "Pastas de backup não podem ficar uma dentro da outra.";

    // Both orders are tried because the containing folder may come before or after the one inside
    // it, and a check in one direction would catch just one of them.
    for (const auto& order : std::vector<std::vector<std::string>>{{outer, inner}, {inner, outer}}) {
        BackupConfig cfg = request(order, "");
        cfg.allow_root = true;
        EXPECT_EQ(refusal(cfg), nested);
    }
    // With a folder name the backup folders are A/X and A/B/X: side by side, not nested.
    const ValidatedRequest out = engine.validate(request({outer, inner}, "X"));
    EXPECT_EQ(out.backup_folders, (std::vector<fs::path>{base / "A" / "X", base / "A" / "B" / "X"}));

    // A repeat is caught while the destinations are accepted, before any pair is compared.
    BackupConfig cfg = request({outer, inner, outer}, "");
    cfg.allow_root = true;
    EXPECT_EQ(refusal(cfg), "Destino repetido: " + outer);
}

TEST(ValidateIsWithin, ComparesWholeComponentsWithoutTouchingTheDisk) {
    struct Case {
        std::string child, parent;
        bool within;
    };
    // Equal paths count as within, and trailing slashes and "." make no difference. "/ab" is not
    // within "/a", because whole components are compared and not text. "/a/b/../c" is not within
    // "/a/b", because it reduces to "/a/c". Letter case matters here, so "/A/b" is outside "/a".
    for (const Case& c : std::vector<Case>{{"/a/b", "/a", true},
                                           {"/a", "/a", true},
                                           {"/a/b/", "/a/b", true},
                                           {"/a/b", "/a/b/", true},
                                           {"/a/./b/c", "/a/b", true},
                                           {"/x", "/", true},
                                           {"/", "/", true},
                                           {"/a", "/a/b", false},
                                           {"/ab", "/a", false},
                                           {"/a/b/../c", "/a/b", false},
                                           {"/A/b", "/a", false},
                                           {"/nowhere/at/all", "/nowhere", true}}) {
        EXPECT_EQ(engine::is_within(c.child, c.parent), c.within) << c.child << " in " << c.parent;
    }
}

TEST(ValidateScopes, OnePerSelectedItemInOrder) {
    const fs::path source = "/media/card";
    // With nothing selected the result is the source itself and not an empty list, so the whole
    // source counts as read.
    EXPECT_EQ(BackupEngine::source_scopes(source, {}), std::vector<fs::path>{source});

    const auto scopes = BackupEngine::source_scopes(source, {"MISC", "DCIM\\100CANON\\IMG_0001.JPG"});
    ASSERT_EQ(scopes.size(), 2u);
    // Both sides are compared in normal form, so the test fixes where a scope leads and not how
    // its text is put together. The second item also shows that backslashes separate folders: it
    // becomes three components below the source.
    EXPECT_EQ(scopes[0].lexically_normal(), source / "MISC");
    EXPECT_EQ(scopes[1].lexically_normal(), source / "DCIM" / "100CANON" / "IMG_0001.JPG");
}

}  // namespace
}  // namespace veldan::engine
