#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "devices/volume.hpp"
#include "support/env_var.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "workflow/prepare.hpp"
#include "workflow/request_tree.hpp"

namespace veldan::workflow {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::RequestTree;
using veldan::testing::EnvVar;
using veldan::testing::TempDir;
using veldan::testing::write_file;

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

template <typename Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const core::BackupInputError& error) {
        return error.what();
    }
    return "(accepted)";
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// ---- normalize ----

TEST(NormalizeTest, AnObjectWithOnlyASourceGetsTheDefaults) {
    const JobRequest request = normalize(Json{{"source", " /media/card "}});
    EXPECT_EQ(request.source, " /media/card ");  // the source text is not trimmed
    EXPECT_EQ(request.mode, "master");
    EXPECT_EQ(request.direct_strategy, "unica");
    EXPECT_TRUE(request.final_check);
    EXPECT_FALSE(request.include_root_folder);
    EXPECT_TRUE(request.selected.empty());
    EXPECT_TRUE(request.destinations.empty());
    EXPECT_EQ(request.folder, "");
    EXPECT_EQ(request.primary, "");
    EXPECT_EQ(request.client, "");

    const JobRequest nulls =
        normalize(Json{{"mode", nullptr}, {"direct_strategy", ""}, {"selected", nullptr}, {"folder", "  Casamento  "}});
    EXPECT_EQ(nulls.mode, "master");
    EXPECT_EQ(nulls.direct_strategy, "unica");
    EXPECT_EQ(nulls.folder, "Casamento");
}

TEST(NormalizeTest, TheHistoryFormatIsXxh128UnlessAnotherOrOffIsChosen) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "xxh128"}, {"", "xxh128"}, {"MD5", "md5"}, {" sha1 ", "sha1"}, {"xxh64", "xxh64"}, {"OFF", "off"}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(normalize(Json{{"mhl", value}}).mhl, expected);
    }
    EXPECT_EQ(normalize(Json::object()).mhl, "xxh128");
    for (const char* refused : {"sha256", "xxh3", "c4"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(normalize(Json{{"mhl", refused}}), core::BackupInputError);
    }
}

TEST(NormalizeTest, FinalCheckTakesTheTruthOfAnyValue) {
    const std::vector<std::pair<Json, bool>> cases = {
        {nullptr, false},        {false, false}, {0, false}, {0.0, false}, {"", false},   {Json::array(), false},
        {Json::object(), false}, {true, true},   {1, true},  {-1, true},   {"não", true}, {Json::array({0}), true},
        {Json{{"a", 0}}, true}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(normalize(Json{{"final_check", value}}).final_check, expected);
        EXPECT_EQ(normalize(Json{{"include_root_folder", value}, {"selected", {"DCIM"}}}).include_root_folder,
                  expected);
    }
}

TEST(NormalizeTest, ClientAndOperatorNamesAreTidiedAndCutToTheirFirst120Characters) {
    const JobRequest short_names =
        normalize(Json{{"client", "  Ana\t\tde\r\n Souza  "}, {"operator", "Zé\u00a0\u00a0Maria\u2003"}});
    EXPECT_EQ(short_names.client, "Ana de Souza");
    EXPECT_EQ(short_names.operator_name, "Zé Maria");

    // 200 words of three characters: characters are counted, not bytes, and the cut comes after
    // the tidying, so the 120th character may be a blank.
    const JobRequest long_name = normalize(Json{{"client", repeat("ção\t\n", 200)}});
    EXPECT_EQ(long_name.client, repeat("ção ", 30));
}

TEST(NormalizeTest, RefusalsComeInTheirOrder) {
    const std::string invalid_name = "Nome inválido: não use / \\ : * ? \" < > | nem ponto/espaço no final.";
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"mode", "copiar"}, {"direct_strategy", "rapida"}}, "Escolha o modo direto ou pasta principal."},
        {Json{{"mode", "Direct"}}, "Escolha o modo direto ou pasta principal."},
        {Json{{"mode", "master"}, {"direct_strategy", "rapida"}, {"folder", "a/b"}},
         "Escolha leitura única, fila ou paralelo."},
        {Json{{"mode", "direct"}, {"direct_strategy", "paralelo"}, {"folder", "a/b"}}, invalid_name},
        {Json{{"folder", "con.fotos"}}, "Esse nome de pasta é reservado pelo Windows."},
        {Json{{"folder", std::string(151, 'a')}}, "Use um nome de pasta com 1 a 150 caracteres."},
        {Json{{"source", 5}}, "Pedido de backup inválido. Campo: source."},
        {Json{{"selected", "DCIM"}}, "Pedido de backup inválido. Campo: selected."},
        {Json{{"destinations", {"/mnt/usb", 7}}}, "Pedido de backup inválido. Campo: destinations."},
        {Json::array({"/media/card"}), "Pedido de backup inválido."},
    };
    for (const auto& [spec, message] : cases) {
        SCOPED_TRACE(spec.dump());
        EXPECT_EQ(refusal([&] { normalize(spec); }), message);
    }
}

TEST(NormalizeTest, AJobRequestIsCheckedAsItIs) {
    JobRequest request;
    request.source = "/media/card";
    request.folder = "  Evento ";
    request.mode = "";
    EXPECT_EQ(refusal([&] { normalize(request); }), "Escolha o modo direto ou pasta principal.");
    request.mode = "direct";
    request.client = "Ana\t\tSouza";
    const JobRequest checked = normalize(request);
    EXPECT_EQ(checked.folder, "Evento");
    EXPECT_EQ(checked.client, "Ana\t\tSouza");
}

TEST(NormalizeTest, IncludingTheRootFolderSelectsItInsideItsParent) {
    const JobRequest split = normalize(Json{{"source", "/media/card/DCIM/"}, {"include_root_folder", true}});
    EXPECT_EQ(split.source, "/media/card");
    EXPECT_EQ(split.selected, std::vector<std::string>{"DCIM"});
    EXPECT_FALSE(split.include_root_folder);

    // A drive root has no name to keep, and a selection is already what is copied.
    const JobRequest root = normalize(Json{{"source", "/"}, {"include_root_folder", true}});
    EXPECT_EQ(root.source, "/");
    EXPECT_TRUE(root.selected.empty());
    EXPECT_TRUE(root.include_root_folder);
    const JobRequest selection =
        normalize(Json{{"source", "/media/card/DCIM"}, {"selected", {"100CANON"}}, {"include_root_folder", true}});
    EXPECT_EQ(selection.source, "/media/card/DCIM");
    EXPECT_EQ(selection.selected, std::vector<std::string>{"100CANON"});
    EXPECT_TRUE(selection.include_root_folder);
}

TEST(SplitSourceFolderTest, ParentAndNameOfAChosenFolder) {
    const EnvVar home("HOME", "/home/ana");
    using Split = std::optional<std::pair<std::string, std::string>>;
    const std::vector<std::pair<std::string, Split>> cases = {
        {"", std::nullopt},
        {"  \t", std::nullopt},
        {"/", std::nullopt},
        {"/media/card/DCIM", std::pair{"/media/card", "DCIM"}},
        {"  /media/card/DCIM/ ", std::pair{"/media/card", "DCIM"}},
        {"/media/./card//DCIM/.", std::pair{"/media/card", "DCIM"}},
        {"/DCIM", std::pair{"/", "DCIM"}},
        {"~/Fotos", std::pair{"/home/ana", "Fotos"}},
        {"~", std::pair{"/home", "ana"}},
    };
    for (const auto& [source, expected] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(split_source_folder(source), expected);
    }
}

// ---- prepare ----

class PrepareTest : public ::testing::Test, public RequestTree {};

TEST_F(PrepareTest, MasterPreviewOfAFreeTarget) {
    Json spec = request();
    spec["selected"] = Json::array();
    spec["client"] = " Ana ";
    const PreflightResult preview = prepare(spec);

    EXPECT_EQ(preview.request, normalize(spec));
    EXPECT_EQ(preview.request.client, "Ana");
    EXPECT_EQ(preview.source, card.string());
    EXPECT_EQ(preview.parents, (std::vector<std::string>{primary.string(), usb.string()}));
    EXPECT_EQ(preview.targets, (std::vector<std::string>{(primary / "Evento").string(), (usb / "Evento").string()}));
    EXPECT_EQ(preview.total_files, 3u);
    EXPECT_EQ(preview.total_bytes, CARD_BYTES);
    EXPECT_EQ(preview.files, card_files());
    std::vector<std::string> directories = preview.directories;
    std::sort(directories.begin(), directories.end());
    EXPECT_EQ(directories, (std::vector<std::string>{"DCIM", "DCIM/100CANON", "MISC"}));
    ASSERT_EQ(preview.source_snapshot.size(), 3u);
    EXPECT_EQ(preview.source_snapshot[1].relative, "DCIM/100CANON/IMG_0002.JPG");
    EXPECT_EQ(preview.source_snapshot[1].size, 6u);
    EXPECT_EQ(preview.source_snapshot[1].mtime_ns, core::fs::status(card / "DCIM/100CANON/IMG_0002.JPG").modified_ns);
    EXPECT_TRUE(preview.existing_folders.empty());
    EXPECT_TRUE(preview.collisions.empty());
    EXPECT_EQ(preview.collision_count, 0u);
    EXPECT_EQ(preview.suggested_folder, "Evento_002");
    EXPECT_TRUE(preview.warnings.empty());
    EXPECT_FALSE(preview.source_volume.has_value());

    // Nothing is created by a preview.
    EXPECT_FALSE(fs::exists(primary / "Evento"));
    EXPECT_FALSE(fs::exists(usb / "Evento"));
}

TEST_F(PrepareTest, ThePreviewObjectKeepsItsMemberOrder) {
    write_file(usb / "Evento" / "MISC" / "info.txt", "other");
    const Json preview = prepare(request());
    EXPECT_EQ(keys(preview),
              (std::vector<std::string>{"request", "source", "parents", "total_files", "total_bytes",
                                        "existing_folders", "collisions", "collision_count", "collision_files", "collision_identical",
                                        "collision_different", "suggested_folder", "targets", "warnings", "files",
                                        "directories", "source_snapshot", "source_volume"}));
    EXPECT_EQ(
        keys(preview["request"]),
        (std::vector<std::string>{"source", "selected", "folder", "mode", "destinations", "primary", "direct_strategy",
                                  "final_check", "include_root_folder", "client", "operator", "mhl"}));
    EXPECT_EQ(keys(preview["collisions"][0]),
              (std::vector<std::string>{"file", "target", "destination", "kind", "existing_size", "new_size",
                                        "existing_mtime_ns", "new_mtime_ns"}));
    EXPECT_EQ(preview["source_volume"], Json::object());
    EXPECT_EQ(keys(preview["source_snapshot"][0]), (std::vector<std::string>{"relative", "size", "mtime_ns"}));
}

TEST_F(PrepareTest, DirectModeIgnoresTheGivenPrimary) {
    Json spec = request();
    spec["mode"] = "direct";
    spec["primary"] = (tree / "nao-existe").string();
    spec["folder"] = "";
    const PreflightResult preview = prepare(spec);
    EXPECT_EQ(preview.parents, std::vector<std::string>{usb.string()});
    EXPECT_EQ(preview.targets, std::vector<std::string>{usb.string()});
    // Without a folder name nothing is suggested and no folder counts as existing.
    EXPECT_EQ(preview.suggested_folder, "");
    EXPECT_TRUE(preview.existing_folders.empty());
}

TEST_F(PrepareTest, IncludingTheRootFolderReadsItAsASelectionOfItsParent) {
    Json spec = request();
    spec["source"] = (card / "DCIM").string();
    spec["include_root_folder"] = true;
    const PreflightResult preview = prepare(spec);
    EXPECT_EQ(preview.source, card.string());
    EXPECT_EQ(preview.request.selected, std::vector<std::string>{"DCIM"});
    EXPECT_EQ(preview.files, (std::vector<std::string>{"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG"}));
}

TEST_F(PrepareTest, ADestinationBesideTheSelectionInsideTheSourceIsAccepted) {
    Json spec = request();
    spec["mode"] = "direct";
    spec["selected"] = {"DCIM"};
    spec["destinations"] = {folder("card/Backups").string()};
    EXPECT_EQ(prepare(spec).total_files, 2u);
}

struct Refusal {
    std::string name;
    std::function<void(RequestTree&, Json&)> setup;
    // The expected message; "{}" stands for the path given by `path`.
    std::string message;
    std::function<fs::path(RequestTree&)> path = {};
};

class PrepareRefusal : public ::testing::TestWithParam<Refusal>, public RequestTree {};

TEST_P(PrepareRefusal, IsRefusedWithItsMessage) {
    const Refusal& c = GetParam();
    Json spec = request();
    c.setup(*this, spec);
    std::string expected = c.message;
    if (c.path) expected.replace(expected.find("{}"), 2, c.path(*this).string());
    EXPECT_EQ(refusal([&] { prepare(spec); }), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Prepare, PrepareRefusal,
    ::testing::Values(
        Refusal{"EmptySource", [](RequestTree&, Json& s) { s["source"] = ""; }, "Selecione a origem."},
        Refusal{"BlankSource", [](RequestTree&, Json& s) { s["source"] = "  "; }, "Selecione a origem."},
        Refusal{"SourceIsAFile", [](RequestTree& t, Json& s) { s["source"] = (t.card / "MISC" / "info.txt").string(); },
                "Origem deve ser uma pasta ou unidade."},
        Refusal{"MasterWithoutPrimary", [](RequestTree&, Json& s) { s.erase("primary"); },
                "Selecione a pasta principal."},
        Refusal{"DirectWithoutDestinations",
                [](RequestTree&, Json& s) {
                    s["mode"] = "direct";
                    s["destinations"] = Json::array();
                },
                "Selecione pelo menos um destino."},
        Refusal{"BlankDestination",
                [](RequestTree& t, Json& s) {
                    s["destinations"] = {t.usb.string(), ""};
                },
                "Selecione a pasta de cada destino."},
        Refusal{"DestinationTwiceInTwoSpellings",
                [](RequestTree& t, Json& s) {
                    fs::create_directory_symlink(t.usb, t.tree / "usb-link");
                    s["destinations"] = {t.usb.string(), (t.tree / "usb-link" / "").string()};
                },
                "Destinos duplicados: {} foi escolhido duas vezes.", [](RequestTree& t) { return t.usb; }},
        Refusal{"DestinationEqualToThePrimary",
                [](RequestTree& t, Json& s) { s["destinations"] = {(t.tree / "." / "principal").string()}; },
                "Destinos duplicados: {} foi escolhido duas vezes.", [](RequestTree& t) { return t.tree / "principal"; }},
        Refusal{"DestinationIsAFile",
                [](RequestTree& t, Json& s) {
                    write_file(t.tree / "notas.txt", "x");
                    s["destinations"] = {(t.tree / "notas.txt").string()};
                },
                "Destino inválido: {}", [](RequestTree& t) { return t.tree / "notas.txt"; }},
        Refusal{"DestinationInsideTheSource",
                [](RequestTree& t, Json& s) { s["destinations"] = {(t.card / "MISC").string()}; },
                "Destino não pode conter a origem ou estar dentro dela."},
        Refusal{"DestinationHoldingTheSource",
                [](RequestTree& t, Json& s) {
                    s["mode"] = "direct";
                    s["folder"] = "";
                    s["destinations"] = {t.tree.path().string()};
                },
                "Destino não pode conter a origem ou estar dentro dela."},
        Refusal{"TargetRootIsTheSelectedFolder",
                [](RequestTree& t, Json& s) {
                    s["mode"] = "direct";
                    s["selected"] = {"DCIM"};
                    s["folder"] = "DCIM";
                    s["destinations"] = {t.card.string()};
                },
                "Destino não pode conter a origem ou estar dentro dela."},
        Refusal{"InsideASelectionGivenWithABackslash",
                [](RequestTree& t, Json& s) {
                    s["mode"] = "direct";
                    s["selected"] = {"MISC", "DCIM\\100CANON"};
                    s["destinations"] = {(t.card / "DCIM" / "100CANON").string()};
                },
                "Destino não pode conter a origem ou estar dentro dela."},
        Refusal{"NestedDestinations",
                [](RequestTree& t, Json& s) {
                    s["primary"] = t.folder("discos/a/b").string();
                    s["destinations"] = {t.folder("discos/a").string()};
                },
                "Destinos aninhados entre si não são permitidos."},
        Refusal{"SelectionNamingADrive", [](RequestTree&, Json& s) { s["selected"] = {"C:fotos"}; },
                "Seleção inválida: C:fotos"},
        Refusal{"NothingToCopy",
                [](RequestTree& t, Json& s) {
                    t.folder("card/Vazia/Sub");
                    s["selected"] = {"Vazia"};
                },
                "Seleção sem arquivos; escolha material para copiar."},
        Refusal{"FilesDifferingOnlyInLetterCase",
                [](RequestTree& t, Json&) { write_file(t.card / "DCIM" / "100CANON" / "img_0001.jpg", "z"); },
                "Origem contém nomes que conflitam em Windows (maiúsculas/minúsculas)."},
        Refusal{"FileAndFolderDifferingOnlyInLetterCase",
                [](RequestTree& t, Json&) { write_file(t.card / "misc", "z"); },
                "Origem contém nomes que conflitam em Windows (maiúsculas/minúsculas)."},
        Refusal{"TargetRootIsALink",
                [](RequestTree& t, Json&) { fs::create_directory_symlink(t.folder("outro"), t.usb / "Evento"); },
                "Pasta de destino é link/junção: {}", [](RequestTree& t) { return t.usb / "Evento"; }},
        Refusal{"TargetRootIsADanglingLink",
                [](RequestTree& t, Json&) { fs::create_symlink(t.tree / "sumiu", t.primary / "Evento"); },
                "Pasta de destino é link/junção: {}", [](RequestTree& t) { return t.primary / "Evento"; }},
        Refusal{"FolderNameTooLongForASuffix", [](RequestTree&, Json& s) { s["folder"] = std::string(147, 'a'); },
                "Nome longo demais para sufixo sequencial."}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(PrepareTest, AMissingSourceOrDestinationFailsWithTheSystemsNotFoundErrorToldInPortuguese) {
    for (const auto& [member, role] : {std::pair{"source", "a origem"}, std::pair{"primary", "o destino"}}) {
        SCOPED_TRACE(member);
        Json spec = request();
        spec[member] = (tree / "nao-existe").string();
        try {
            prepare(spec);
            ADD_FAILURE() << "accepted";
        } catch (const core::BackupInputError& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(std::string(error.what()), std::string("Não foi possível acessar ") + role + " " +
                                                     (tree / "nao-existe").string() +
                                                     ": não encontrado (No such file or directory).");
        }
    }
}

TEST_F(PrepareTest, ADestinationWhoseDiskWentAwaySaysSoInPortuguese) {
    veldan::testing::ExfatImage disk;
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    fs::create_directory(disk.path() / "backup");
    ASSERT_EQ(disk.kill_driver(), "");
    Json spec = request();
    spec["primary"] = (disk.path() / "backup").string();
    try {
        prepare(spec);
        ADD_FAILURE() << "accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()), "Não foi possível acessar o destino " + (disk.path() / "backup").string() +
                                                 ": dispositivo desconectado (Transport endpoint is not connected).");
    }
}

// Refused before the card is read, so nothing is queued and no folder is made.
TEST(PrepareReadOnly, ADestinationOnAReadOnlyFileSystemIsRefused) {
    veldan::testing::TmpfsMount disk(1 << 20);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    TempDir tree;
    write_file(tree / "card/DCIM/IMG_0001.JPG", "foto");
    fs::create_directory(tree / "primary");
    fs::create_directory(disk.path() / "backup");
    ASSERT_EQ(disk.make_read_only(), "");
    const std::string expected = "Não é possível gravar no destino " + (disk.path() / "backup").string() +
                                 ": sistema de arquivos somente leitura (Read-only file system).";
    const Json direct{{"source", (tree / "card").string()},
                      {"mode", "direct"},
                      {"folder", "Evento"},
                      {"destinations", {(disk.path() / "backup").string()}}};
    EXPECT_EQ(refusal([&] { prepare(direct); }), expected);
    const Json master{{"source", (tree / "card").string()},
                      {"primary", (tree / "primary").string()},
                      {"folder", "Evento"},
                      {"destinations", {(disk.path() / "backup").string()}}};
    EXPECT_EQ(refusal([&] { prepare(master); }), expected);
    EXPECT_EQ(veldan::testing::list_tree(tree / "primary"), std::vector<std::string>{});
}

TEST_F(PrepareTest, AFolderNameOf146CharactersStillHasRoomForASuffix) {
    Json spec = request();
    spec["folder"] = std::string(146, 'a');
    EXPECT_EQ(prepare(spec).suggested_folder, std::string(146, 'a') + "_002");
}

TEST_F(PrepareTest, CollisionsAreSurveyedInEveryExistingTargetRoot) {
    // Same size, other bytes: identical as far as the preview can tell.
    write_file(usb / "Evento" / "DCIM" / "100CANON" / "IMG_0001.JPG", "zzzz");
    write_file(usb / "Evento" / "DCIM" / "100CANON" / "IMG_0002.JPG", "bb");
    fs::create_directories(usb / "Evento" / "MISC");
    fs::create_symlink(tree / "sumiu", usb / "Evento" / "MISC" / "info.txt");
    fs::create_directories(primary / "Evento" / "DCIM" / "100CANON" / "IMG_0001.JPG");

    const PreflightResult preview = prepare(request());
    EXPECT_EQ(preview.existing_folders,
              (std::vector<std::string>{(primary / "Evento").string(), (usb / "Evento").string()}));
    EXPECT_EQ(preview.suggested_folder, "Evento_002");
    EXPECT_EQ(preview.collision_count, 4u);
    // IMG_0001.JPG is in the way in both folders: three files, four copies.
    EXPECT_EQ(preview.collision_files, 3u);
    EXPECT_EQ(preview.collision_identical, 1u);
    EXPECT_EQ(preview.collision_different, 3u);
    ASSERT_EQ(preview.collisions.size(), 4u);

    const auto mtime = [](const fs::path& path) { return core::fs::status(path).modified_ns; };
    const ConflictEntry& folder_in_the_way = preview.collisions[0];
    EXPECT_EQ(folder_in_the_way.file, "DCIM/100CANON/IMG_0001.JPG");
    EXPECT_EQ(folder_in_the_way.destination, primary.string());
    EXPECT_EQ(folder_in_the_way.kind, "different");
    EXPECT_TRUE(folder_in_the_way.existing_size.has_value());

    const ConflictEntry& same_size = preview.collisions[1];
    EXPECT_EQ(same_size.file, "DCIM/100CANON/IMG_0001.JPG");
    EXPECT_EQ(same_size.target, (usb / "Evento" / "DCIM" / "100CANON" / "IMG_0001.JPG").string());
    EXPECT_EQ(same_size.destination, usb.string());
    EXPECT_EQ(same_size.kind, "identical");
    EXPECT_EQ(same_size.existing_size, 4u);
    EXPECT_EQ(same_size.new_size, 4u);
    EXPECT_EQ(same_size.existing_mtime_ns, mtime(usb / "Evento" / "DCIM" / "100CANON" / "IMG_0001.JPG"));
    EXPECT_EQ(same_size.new_mtime_ns, mtime(card / "DCIM" / "100CANON" / "IMG_0001.JPG"));

    const ConflictEntry& other_size = preview.collisions[2];
    EXPECT_EQ(other_size.kind, "different");
    EXPECT_EQ(other_size.existing_size, 2u);
    EXPECT_EQ(other_size.new_size, 6u);

    // A dangling link is in the way, yet has no status to show.
    const ConflictEntry& dangling = preview.collisions[3];
    EXPECT_EQ(dangling.file, "MISC/info.txt");
    EXPECT_EQ(dangling.kind, "different");
    EXPECT_EQ(dangling.existing_size, std::nullopt);
    EXPECT_EQ(dangling.existing_mtime_ns, std::nullopt);
    const Json entry = dangling;
    EXPECT_TRUE(entry["existing_size"].is_null());
    EXPECT_TRUE(entry["existing_mtime_ns"].is_null());
}

TEST_F(PrepareTest, ALinkToAnIdenticalFileIsADifferentCollision) {
    write_file(tree / "elsewhere.jpg", "aaaa");
    fs::create_directories(usb / "Evento" / "DCIM" / "100CANON");
    fs::create_symlink(tree / "elsewhere.jpg", usb / "Evento" / "DCIM" / "100CANON" / "IMG_0001.JPG");
    const PreflightResult preview = prepare(request());
    ASSERT_EQ(preview.collisions.size(), 1u);
    EXPECT_EQ(preview.collisions[0].kind, "different");
    EXPECT_EQ(preview.collisions[0].existing_size, 4u);
}

TEST_F(PrepareTest, OnlyTheFirst500CollisionsAreListedButAllAreCounted) {
    for (int i = 0; i < 700; ++i) {
        const std::string name = "F" + std::to_string(1000 + i) + ".JPG";
        write_file(card / "LOTE" / name, "x");
        write_file(usb / "LOTE" / name, "y");
    }
    Json spec = request();
    spec["mode"] = "direct";
    spec["folder"] = "";
    spec["selected"] = {"LOTE"};
    const PreflightResult preview = prepare(spec);
    EXPECT_EQ(preview.collision_count, 700u);
    EXPECT_EQ(preview.collision_identical, 700u);
    EXPECT_EQ(preview.collisions.size(), 500u);
    EXPECT_EQ(preview.collisions.back().file, "LOTE/F1499.JPG");
}

struct SpaceCase {
    std::string name;
    std::uint64_t total;
    std::uint64_t margin;
};

class PrepareSpace : public ::testing::TestWithParam<SpaceCase> {};

// The destination is a tmpfs holding exactly the total plus the margin; the source file is
// sparse, so large totals cost nothing.
TEST_P(PrepareSpace, FreeSpaceMustCoverTheTotalPlusTheMargin) {
    const SpaceCase& c = GetParam();
    veldan::testing::TmpfsMount disk(c.total + c.margin);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    TempDir tree;
    const fs::path source = tree / "card";
    fs::create_directories(source);
    const Json spec{{"source", source.string()},
                    {"mode", "direct"},
                    {"folder", "Evento"},
                    {"destinations", {disk.path().string()}}};

    write_file(source / "video.mp4", "");
    fs::resize_file(source / "video.mp4", c.total);
    EXPECT_EQ(prepare(spec).total_bytes, c.total);

    fs::resize_file(source / "video.mp4", c.total + 1);
    // The refusal gives the amounts: one byte short.
    const std::string refused = refusal([&] { prepare(spec); });
    EXPECT_TRUE(refused.starts_with("Espaço insuficiente em " + disk.path().string() + ": faltam 1 B (livres ")) << refused;
    EXPECT_TRUE(refused.ends_with(")."));
}

INSTANTIATE_TEST_SUITE_P(Prepare, PrepareSpace,
                         ::testing::Values(SpaceCase{"BelowOneHundredMiB", 1048576, 1048576},
                                           SpaceCase{"OnePercentFrom100MiB", 209715200, 2097152},
                                           SpaceCase{"SixteenMiBFrom1600MiB", 2097152000, 16777216}),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) { return info.param.name; });

TEST(PrepareCaseInsensitiveCard, AFolderOfTheCardSpelledInAnotherCaseIsStillInsideIt) {
    veldan::testing::ExfatImage card;
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    write_file(card.path() / "DCIM" / "IMG_0001.JPG", "aaaa");
    fs::create_directories(card.path() / "DCIM" / "Saida");
    const Json spec{{"source", card.path().string()},
                    {"selected", {"DCIM"}},
                    {"mode", "direct"},
                    {"folder", "Evento"},
                    {"destinations", {(card.path() / "dcim" / "saida").string()}}};
    EXPECT_EQ(refusal([&] { prepare(spec); }), "Destino não pode conter a origem ou estar dentro dela.");
}

// One folder reached by another path or spelled in another case on a disk that keeps both:
// placement follows what is on disk, not only the names given.
TEST_F(PrepareTest, ADestinationThatIsTheCardOnDiskIsRefusedWhateverItsName) {
    veldan::testing::BindMount second(card);
    if (!second.skip_reason().empty()) GTEST_SKIP() << second.skip_reason();
    const std::string refused = "Destino não pode conter a origem ou estar dentro dela.";

    Json spec = request();
    spec["destinations"] = Json::array({(second.path() / "MISC").string()});
    EXPECT_EQ(refusal([&] { prepare(spec); }), refused);

    spec = request();
    spec["source"] = (second.path() / "DCIM").string();
    spec["folder"] = "";
    spec["destinations"] = Json::array({card.string()});
    EXPECT_EQ(refusal([&] { prepare(spec); }), refused);

    // Beside the selection through the mount is still accepted.
    spec = request();
    spec["selected"] = Json::array({"DCIM"});
    spec["destinations"] = Json::array({(second.path() / "MISC").string()});
    EXPECT_EQ(refusal([&] { prepare(spec); }), "(accepted)");
}

TEST_F(PrepareTest, AFolderDifferingOnlyInCaseFromTheSelectionIsReadSoItIsNoDestination) {
    write_file(card / "dcim" / "IMG_0003.JPG", "c");
    if (fs::equivalent(card / "dcim", card / "DCIM")) GTEST_SKIP() << "this disk ignores letter case";
    Json spec = request();
    spec["selected"] = Json::array({"DCIM"});
    spec["destinations"] = Json::array({(card / "dcim").string()});
    EXPECT_EQ(refusal([&] { prepare(spec); }), "Destino não pode conter a origem ou estar dentro dela.");
}

// ---- helpers ----

TEST(TargetRootsTest, EachParentWithTheFolderOrItself) {
    const std::vector<fs::path> parents = {"/srv/a", "/mnt/b"};
    EXPECT_EQ(_target_roots(parents, "Evento"), (std::vector<fs::path>{"/srv/a/Evento", "/mnt/b/Evento"}));
    EXPECT_EQ(_target_roots(parents, ""), parents);
}

TEST(SourceVolumeIdentityTest, TheDeepestMountPointThatHoldsTheSource) {
    const std::vector<devices::Volume> volumes = {
        {"/", "Sistema", "Disco local / SSD USB", std::nullopt, std::nullopt, 0u, 0u},
        {"/media/card", "CARTAO", "Removível / SD / USB", std::nullopt, std::nullopt, std::nullopt, 305419896u},
        {"/media/card/inner", "outro", "Removível / SD / USB", std::nullopt, std::nullopt, 3u, 7u},
    };
    EXPECT_EQ(_source_volume_identity("/media/card/DCIM", volumes),
              (SourceVolumeIdentity{"/media/card", 305419896, std::nullopt}));
    EXPECT_EQ(_source_volume_identity("/media/card/inner/DCIM", volumes), (SourceVolumeIdentity{"/media/card/inner", 7, 3}));
    // Whole components, with case: neither is on the card. Disk 0 and serial 0 are real numbers.
    EXPECT_EQ(_source_volume_identity("/media/card2/DCIM", volumes), (SourceVolumeIdentity{"/", 0, 0}));
    EXPECT_EQ(_source_volume_identity("/media/CARD/DCIM", volumes), (SourceVolumeIdentity{"/", 0, 0}));
    EXPECT_EQ(_source_volume_identity("/media/card/DCIM", {}), std::nullopt);
}

class NextFolderTest : public ::testing::Test {
protected:
    TempDir tree;
    const fs::path a = tree / "a";
    const fs::path b = tree / "b";
    void SetUp() override {
        fs::create_directories(a);
        fs::create_directories(b);
    }
    void take(const fs::path& parent, const std::string& name, int from, int to) const {
        for (int i = from; i <= to; ++i) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%03d", i);
            write_file(parent / (name + suffix), "");
        }
    }
};

TEST_F(NextFolderTest, TheFirstNameThatNoParentHoldsInAnyForm) {
    EXPECT_EQ(_next_folder("Evento", {a, b}), "Evento_002");
    write_file(a / "Evento_002", "a file counts");
    fs::create_directories(b / "Evento_003");
    fs::create_symlink(tree / "sumiu", a / "Evento_004");
    EXPECT_EQ(_next_folder("Evento", {a, b}), "Evento_005");
}

TEST_F(NextFolderTest, AfterThreeDigitsComeFourThenTheLimit) {
    take(a, "Evento", 2, 999);
    EXPECT_EQ(_next_folder("Evento", {a, b}), "Evento_1000");
    // The extra digit may not fit in 150 characters.
    const std::string long_name(146, 'x');
    take(b, long_name, 2, 999);
    EXPECT_EQ(refusal([&] { _next_folder(long_name, {a, b}); }), "Nome longo demais para sufixo sequencial.");

    take(b, "Evento", 1000, 9999);
    EXPECT_EQ(refusal([&] { _next_folder("Evento", {a, b}); }), "Limite de nomes sequenciais atingido.");
}

}  // namespace
}  // namespace veldan::workflow
