// The independent audit on real engine output, tampered with afterwards, and on hand-written
// manifests that try to lead it outside the backup folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "reports/audit.hpp"
#include "reports/manifest_folder.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;
using core::Json;
using veldan::testing::read_file;
using veldan::testing::write_file;

constexpr const char* SHA_OF_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class Audit : public ::testing::Test {
protected:
    veldan::testing::TempDir tree;
    veldan::testing::EnvVar data_location{"LOCALAPPDATA", (tree / "appdata").string()};

    fs::path out() const { return tree / "auditorias"; }
    fs::path backup() const { return tree / "backup" / "Evento"; }

    // A real backup of a small card; returns the manifest the engine left in the backup folder.
    fs::path backed_up() {
        write_file(tree / "card/DCIM/IMG_0001.JPG", std::string(70000, 'j'));
        write_file(tree / "card/DCIM/IMG_0002.JPG", "segunda foto");
        write_file(tree / "card/Áudio; \"take\".wav", "som");
        fs::create_directories(tree / "backup");
        engine::BackupConfig cfg;
        cfg.source = (tree / "card").string();
        cfg.destinations = {(tree / "backup").string()};
        cfg.folder_name = "Evento";
        engine::BackupEngine().run(cfg);
        return backup() / "VELDAN_REPORT.json";
    }

    // A manifest of our own making: one destination, the given files.
    fs::path manifest(const Json& files, const Json& changes = Json::object()) {
        Json document = {{"app", "VELDAN Zud Iriza"},
                         {"format_version", 1},
                         {"job_id", "job1"},
                         {"destinations", {backup().string()}},
                         {"files", files}};
        document.update(changes);
        fs::create_directories(backup());
        const fs::path path = tree / ("manifest-" + std::to_string(++written_) + ".json");
        write_file(path, core::json_pretty(document));
        return path;
    }

    static Json file_row(const std::string& relative, std::uint64_t size, const std::string& hash = SHA_OF_ABC) {
        return Json{{"relative", relative}, {"size", size}, {"sha256", hash}};
    }

    static std::string status_of(const Json& report, const std::string& file) {
        for (const auto& entry : report["entries"]) {
            if (entry["file"] == file) return entry["status"].get<std::string>() + " " + entry["error"].get<std::string>();
        }
        return "no entry";
    }

private:
    int written_ = 0;
};

TEST_F(Audit, AnIntactBackupIsOkAndBothResultFilesSayWhatWasFound) {
    const fs::path path = backed_up();
    const Json report = audit_manifest(path, out());
    EXPECT_EQ(report["kind"], "AUDITORIA_INDEPENDENTE");
    EXPECT_EQ(report["manifest"], path.string());
    EXPECT_EQ(report["checked"], 3);
    EXPECT_EQ(report["ok"], 3);
    EXPECT_EQ(report["failed"], 0);
    EXPECT_EQ(report["state"], "AUDITORIA OK");
    for (const auto& entry : report["entries"]) {
        EXPECT_EQ(entry["status"], "OK") << entry;
        EXPECT_EQ(entry["destination"], backup().string());
    }

    const std::string json_name = fs::path(report["output_json"].get<std::string>()).filename();
    EXPECT_TRUE(json_name.starts_with("auditoria_")) << json_name;
    Json stored = core::json_parse(read_file(report["output_json"].get<std::string>()));
    Json returned = report;
    returned.erase("output_json");
    returned.erase("output_csv");
    EXPECT_EQ(stored, returned);
    EXPECT_NE(read_file(report["output_json"].get<std::string>()).back(), '\n');

    // Read back as a spreadsheet would: the byte-order mark, ";" and CR LF, quotes where needed.
    const std::string csv_path = report["output_csv"];
    const std::string script =
        "import csv,sys\n"
        "raw=open(sys.argv[1],'rb').read()\n"
        "assert raw.startswith(b'\\xef\\xbb\\xbf'), 'no BOM'\n"
        "assert raw.count(b'\\r\\n')==raw.count(b'\\n'), 'bare LF'\n"
        "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline=''),delimiter=';'))\n"
        "print('|'.join(rows[0]))\n"
        "print(sorted(r[0] for r in rows[1:]))\n";
    write_file(tree / "read_csv.py", script);
    FILE* pipe = ::popen(("python3 " + (tree / "read_csv.py").string() + " '" + csv_path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) printed += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << printed;
    EXPECT_EQ(printed,
              "arquivo|destino|resultado|erro\n['DCIM/IMG_0001.JPG', 'DCIM/IMG_0002.JPG', 'Áudio; \"take\".wav']\n");
}

struct Tampering {
    std::string name;
    std::function<void(const fs::path& copy, const fs::path& outside)> tamper;
    std::string expected;
};

TEST_F(Audit, EachTamperingIsFoundAndNothingOutsideIsRead) {
    const std::vector<Tampering> cases = {
        {"deleted", [](const fs::path& copy, const fs::path&) { fs::remove(copy); },
         "AUSENTE Arquivo não encontrado no destino"},
        {"truncated", [](const fs::path& copy, const fs::path&) { fs::resize_file(copy, 100); },
         "TAMANHO_DIVERGENTE Tamanho do arquivo foi alterado"},
        {"one byte flipped",
         [](const fs::path& copy, const fs::path&) {
             std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(69999);
             file.put('k');
         },
         "HASH_DIVERGENTE SHA-256 não coincide com manifesto"},
        {"a link to an identical file outside",
         [](const fs::path& copy, const fs::path& outside) {
             fs::copy_file(copy, outside);
             fs::remove(copy);
             fs::create_symlink(outside, copy);
         },
         "ERRO Arquivo sai da pasta de destino"},
        {"a FIFO",
         [](const fs::path& copy, const fs::path&) {
             fs::remove(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
         },
         "AUSENTE Arquivo não encontrado no destino"},
        {"a folder", [](const fs::path& copy, const fs::path&) {
             fs::remove(copy);
             fs::create_directory(copy);
         },
         "AUSENTE Arquivo não encontrado no destino"},
        {"a link to an identical file inside the folder",
         [](const fs::path& copy, const fs::path&) {
             fs::rename(copy, copy.parent_path() / "other.JPG");
             fs::create_symlink("other.JPG", copy);
         },
         "OK "},
    };
    for (const auto& tampering : cases) {
        SCOPED_TRACE(tampering.name);
        fs::remove_all(tree / "card");
        fs::remove_all(tree / "backup");
        fs::remove_all(tree / "outside");
        fs::create_directories(tree / "outside");
        const fs::path path = backed_up();
        tampering.tamper(backup() / "DCIM/IMG_0001.JPG", tree / "outside/IMG_0001.JPG");
        // A FIFO nobody writes to would hold a blocking read forever.
        auto audit = std::async(std::launch::async, [&] { return audit_manifest(path, out()); });
        ASSERT_EQ(audit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Json report = audit.get();
        EXPECT_EQ(status_of(report, "DCIM/IMG_0001.JPG"), tampering.expected);
        EXPECT_EQ(status_of(report, "DCIM/IMG_0002.JPG"), "OK ");
        EXPECT_EQ(report["state"], tampering.expected == "OK " ? "AUDITORIA OK" : "AUDITORIA COM DIVERGÊNCIAS");
    }
}

TEST_F(Audit, HostileNamesNeverLeaveTheBackupFolder) {
    write_file(tree / "secret", "abc");
    write_file(backup() / "abc.txt", "abc");
    const std::string unsafe = "ERRO Caminho inseguro no manifesto";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"..", unsafe},
        {"../secret", unsafe},
        {"DCIM/../../secret", unsafe},
        {(tree / "secret").string(), unsafe},
        {"/etc/passwd", unsafe},
        {"a\\b", unsafe},
        {"./.", "AUSENTE Arquivo não encontrado no destino"},
        {"./abc.txt", "OK "},
        {"DCIM//./", "AUSENTE Arquivo não encontrado no destino"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const Json report = audit_manifest(manifest(Json::array({file_row(name, 3)})), out());
        EXPECT_EQ(status_of(report, name), expected);
    }
    // An empty name is refused too, before its missing hash is looked at.
    const Json report = audit_manifest(manifest(Json::array({Json{{"relative", ""}, {"size", 0}}})), out());
    EXPECT_EQ(status_of(report, ""), unsafe);
}

// A manifest describes the folder that holds it, wherever that folder was when the copies were
// made: the folder it names is never read, nor anything outside its own.
TEST_F(Audit, AManifestIsAuditedInTheFolderThatHoldsIt) {
    struct Case {
        std::string name;
        // Changes the backup made by backed_up(); returns the folder whose manifest is audited.
        std::function<fs::path()> arrange;
        std::string second_photo;
    };
    const std::vector<Case> cases = {
        {"a copy of the backup with a file deleted",
         [&] {
             fs::create_directories(tree / "copia");
             fs::copy(backup(), tree / "copia/Evento", fs::copy_options::recursive);
             fs::remove(tree / "copia/Evento/DCIM/IMG_0002.JPG");
             return tree / "copia/Evento";
         },
         "AUSENTE Arquivo não encontrado no destino"},
        // With a copy stored under another name, which the manifest records under the folder's
        // old path.
        {"the disk mounted elsewhere",
         [&] {
             fs::rename(backup() / "DCIM/IMG_0002.JPG", backup() / "DCIM/IMG_0002_VELDAN_2.JPG");
             Json manifest = core::json_parse(read_file(backup() / "VELDAN_REPORT.json"));
             for (auto& row : manifest["files"]) {
                 if (row["relative"] == "DCIM/IMG_0002.JPG") {
                     row["destinations"][backup().string()]["target"] = "DCIM/IMG_0002_VELDAN_2.JPG";
                 }
             }
             write_file(backup() / "VELDAN_REPORT.json", core::json_pretty(manifest));
             fs::rename(tree / "backup", tree / "montado");
             return tree / "montado/Evento";
         },
         "OK "},
        // The folder it names holds the only good copy, which the audit must not read.
        {"a manifest naming a folder outside",
         [&] {
             const fs::path outside = tree / "etc";
             fs::copy(backup(), outside, fs::copy_options::recursive);
             fs::remove(backup() / "DCIM/IMG_0002.JPG");
             Json manifest = core::json_parse(read_file(backup() / "VELDAN_REPORT.json"));
             manifest["destinations"] = {outside.string()};
             manifest["prepared_destinations"] = {outside.string()};
             for (auto& row : manifest["files"]) {
                 row["destinations"] = Json{{outside.string(), row["destinations"][backup().string()]}};
             }
             write_file(backup() / "VELDAN_REPORT.json", core::json_pretty(manifest));
             return backup();
         },
         "AUSENTE Arquivo não encontrado no destino"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"card", "backup", "copia", "montado", "etc"}) fs::remove_all(tree / folder);
        backed_up();
        const fs::path folder = c.arrange();

        const Json report = audit_manifest(folder / "VELDAN_REPORT.json", out());

        ASSERT_EQ(report["checked"], 3);
        EXPECT_EQ(status_of(report, "DCIM/IMG_0001.JPG"), "OK ");
        EXPECT_EQ(status_of(report, "DCIM/IMG_0002.JPG"), c.second_photo);
        for (const auto& entry : report["entries"]) EXPECT_EQ(entry["destination"], folder.string());
    }
}

// Only a manifest in its own folder, under its own name, says which folder it describes.
TEST_F(Audit, AManifestAwayFromItsFolderIsRefused) {
    const fs::path manifest = backed_up();
    const std::string text = read_file(manifest);
    const std::string job = core::json_parse(text)["job_id"];
    write_file(tree / "copia.json", text);
    write_file(backup() / "VELDAN_REPORT_0123456789ab.json", text);
    fs::create_directories(tree / "outra");
    fs::create_symlink(manifest, tree / "outra/VELDAN_REPORT.json");
    // The job's local report records the copies of both its folders.
    fs::path local;
    for (const auto& entry : fs::directory_iterator(tree / "appdata/VELDAN/relatorios")) {
        if (entry.path().extension() == ".json") local = entry.path();
    }
    Json two = core::json_parse(read_file(local));
    two["files"][0]["destinations"][(tree / "outra").string()] = two["files"][0]["destinations"][backup().string()];
    write_file(tree / "duas/VELDAN_REPORT.json", core::json_pretty(two));
    const std::string away = MANIFEST_AWAY;
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {tree / "copia.json", away},
        {backup() / "VELDAN_REPORT_0123456789ab.json", away},
        {tree / "outra/VELDAN_REPORT.json", away},
        {tree / "duas/VELDAN_REPORT.json", "Manifesto inválido: registra cópias de mais de uma pasta de backup."},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path.string());
        try {
            audit_manifest(path, out());
            ADD_FAILURE() << "accepted";
        } catch (const AuditError& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_FALSE(fs::exists(out()));
    }
    // Under its job's own name it is the folder's manifest.
    fs::rename(manifest, backup() / ("VELDAN_REPORT_" + job + ".json"));
    EXPECT_EQ(audit_manifest(backup() / ("VELDAN_REPORT_" + job + ".json"), out())["state"], "AUDITORIA OK");
}

// A job's report kept in the data directory speaks for the folders it names, not for the folder
// that holds it.
TEST_F(Audit, AJobsReportFromTheDataDirectoryIsAuditedInTheFoldersItNames) {
    backed_up();
    fs::path local;
    for (const auto& entry : fs::directory_iterator(tree / "appdata/VELDAN/relatorios")) {
        if (entry.path().extension() == ".json") local = entry.path();
    }
    ASSERT_FALSE(local.empty());
    fs::remove(backup() / "DCIM/IMG_0002.JPG");

    const Json report = audit_manifest(local, out());

    ASSERT_EQ(report["checked"], 3);
    for (const auto& entry : report["entries"]) EXPECT_EQ(entry["destination"], backup().string());
    EXPECT_EQ(status_of(report, "DCIM/IMG_0001.JPG"), "OK ");
    EXPECT_EQ(status_of(report, "DCIM/IMG_0002.JPG"), "AUSENTE Arquivo não encontrado no destino");
}

// A NUL would end the path early at the system call, naming another file: that copy is an error,
// and the audit goes on with the others.
TEST_F(Audit, APathWithANulIsOneErrorAndTheAuditGoesOn) {
    write_file(backup() / "abc.txt", "abc");
    write_file(backup() / "a", "abc");
    const std::string nul_root = backup().string() + std::string(1, '\0') + "x";
    const Json report = audit_manifest(manifest(Json::array({file_row(std::string("a") + '\0' + "bc.txt", 3),
                                                             file_row("abc.txt", 3)}),
                                                {{"destinations", {backup().string(), nul_root}}}),
                                       out());
    ASSERT_EQ(report["checked"], 4);
    const std::vector<std::string> expected = {"ERRO Caminho inseguro no manifesto", "ERRO Caminho inseguro no manifesto",
                                               "OK ", "ERRO Caminho inseguro no manifesto"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& entry = report["entries"][i];
        EXPECT_EQ(entry["status"].get<std::string>() + " " + entry["error"].get<std::string>(), expected[i]) << i;
    }
}

TEST_F(Audit, AFolderWhoseNameDiffersOnlyInCaseIsOutside) {
    // /…/Backup is the backup folder; /…/backup beside it is another folder on this system.
    write_file(tree / "backup/abc.txt", "abc");
    fs::create_directories(tree / "Backup");
    fs::create_symlink(tree / "backup", tree / "Backup/copia");
    const Json report =
        audit_manifest(manifest(Json::array({file_row("copia/abc.txt", 3)}), {{"destinations", {(tree / "Backup").string()}}}), out());
    EXPECT_EQ(status_of(report, "copia/abc.txt"), "ERRO Arquivo sai da pasta de destino");
}

TEST_F(Audit, TheFirstApplicableStatusWins) {
    write_file(backup() / "abc.txt", "abc");
    write_file(backup() / "renamed.txt", "abc");
    const Json files = {
        Json{{"relative", "sem-hash.txt"}, {"size", 3}},
        file_row("curto.txt", 3, std::string(SHA_OF_ABC).substr(1)),
        file_row("abc.txt", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
        file_row("tamanho.txt", 4),
        Json{{"relative", "conflito.txt"},
             {"size", 3},
             {"sha256", SHA_OF_ABC},
             {"destinations", {{backup().string(), {{"target", "renamed.txt"}}}}}},
    };
    write_file(backup() / "tamanho.txt", "abc");
    const Json report = audit_manifest(manifest(files), out());
    EXPECT_EQ(status_of(report, "sem-hash.txt"), "SEM_HASH Arquivo sem hash SHA-256 no manifesto original");
    EXPECT_EQ(status_of(report, "curto.txt"), "SEM_HASH Arquivo sem hash SHA-256 no manifesto original");
    EXPECT_EQ(status_of(report, "abc.txt"), "HASH_DIVERGENTE SHA-256 não coincide com manifesto");
    EXPECT_EQ(status_of(report, "tamanho.txt"), "TAMANHO_DIVERGENTE Tamanho do arquivo foi alterado");
    // Stored under its conflict name in that destination only.
    EXPECT_EQ(status_of(report, "conflito.txt"), "OK ");
}

TEST_F(Audit, TellsWhichCopyItIsAboutToCheck) {
    write_file(backup() / "a.txt", "abc");
    write_file(backup() / "b.txt", "abc");
    const fs::path second = tree / "second";
    fs::create_directories(second);
    std::vector<std::string> told;
    audit_manifest(manifest(Json::array({file_row("a.txt", 3), file_row("b.txt", 3)}),
                            {{"destinations", {backup().string(), second.string()}}}),
                   out(), [&](const std::string& file, std::size_t done, std::size_t total) {
                       told.push_back(file + " " + std::to_string(done) + "/" + std::to_string(total));
                   });
    EXPECT_EQ(told, (std::vector<std::string>{"a.txt 0/4", "a.txt 1/4", "b.txt 2/4", "b.txt 3/4"}));
}

TEST_F(Audit, AStoredNameCountsOnlyInItsOwnDestination) {
    const fs::path second = tree / "second";
    write_file(backup() / "renamed.txt", "abc");
    write_file(second / "conflito.txt", "abc");
    const Json files = {Json{{"relative", "conflito.txt"},
                             {"size", 3},
                             {"sha256", SHA_OF_ABC},
                             {"destinations", {{backup().string(), {{"target", "renamed.txt"}}}}}}};
    const Json report = audit_manifest(
        manifest(files, {{"destinations", {"ignored"}}, {"prepared_destinations", {backup().string(), second.string()}}}),
        out());
    ASSERT_EQ(report["checked"], 2);
    EXPECT_EQ(report["entries"][0]["destination"], backup().string());
    EXPECT_EQ(report["entries"][0]["status"], "OK");
    EXPECT_EQ(report["entries"][1]["destination"], second.string());
    EXPECT_EQ(report["entries"][1]["status"], "OK");
}

TEST_F(Audit, ADestinationNoLongerConnectedIsAnErrorForEachFile) {
    const Json report = audit_manifest(
        manifest({file_row("a.txt", 3), file_row("b.txt", 3)}, {{"destinations", {(tree / "unplugged").string()}}}),
        out());
    ASSERT_EQ(report["failed"], 2);
    for (const auto& entry : report["entries"]) {
        EXPECT_EQ(entry["status"], "ERRO");
        EXPECT_EQ(entry["error"], std::error_code(ENOENT, std::generic_category()).message());
    }
}

TEST_F(Audit, ManifestsThatAreNotOursFailWithoutWritingAnything) {
    write_file(tree / "not-json.json", "{nope");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {manifest(Json::array(), {{"format_version", 2}}), "Relatório não reconhecido como manifesto VELDAN/KARSIV."},
        {manifest(Json::array(), {{"app", "Outro"}}), "Relatório não reconhecido como manifesto VELDAN/KARSIV."},
        {manifest(Json::array(), {{"format_version", "1"}}), "Relatório não reconhecido como manifesto VELDAN/KARSIV."},
        {manifest(Json::object()), "Manifesto incompleto."},
        {manifest(Json::array(), {{"destinations", "x"}}), "Manifesto incompleto."},
        {tree / "not-json.json", ""},
        {tree / "missing.json", ""},
        {"/dev/zero", "Relatório não reconhecido como manifesto VELDAN/KARSIV."},
        {tree.path(), "Relatório não reconhecido como manifesto VELDAN/KARSIV."},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path.string());
        try {
            audit_manifest(path, out());
            ADD_FAILURE() << "accepted";
        } catch (const AuditError& error) {
            if (!message.empty()) {
                EXPECT_EQ(error.what(), message);
            }
        }
        EXPECT_FALSE(fs::exists(out()));
    }
    EXPECT_EQ(audit_manifest(manifest(Json::array(), {{"app", "KARSIV"}}), out())["state"],
              "AUDITORIA COM DIVERGÊNCIAS");
}

TEST_F(Audit, ResultNamesCarryASafeJobIdAndNeverCollide) {
    const fs::path path = manifest(Json::array(), {{"job_id", "a/b c-é_ç"}});
    const Json first = audit_manifest(path, out());
    const Json second = audit_manifest(path, out());
    const std::string name = fs::path(first["output_json"].get<std::string>()).filename();
    EXPECT_TRUE(name.starts_with("auditoria_a_b_c-__")) << name;
    EXPECT_NE(first["output_json"], second["output_json"]);
    EXPECT_EQ(first["checked"], 0);
    EXPECT_EQ(first["state"], "AUDITORIA COM DIVERGÊNCIAS");
    const Json unnamed = audit_manifest(manifest(Json::array(), {{"job_id", nullptr}}), out());
    EXPECT_EQ(unnamed["job_id"], nullptr);
    EXPECT_TRUE(fs::path(unnamed["output_csv"].get<std::string>()).filename().string().starts_with(
        "auditoria_desconhecido_"));
}

TEST(AuditSummary, CountsEverythingButListsTheFirstFiveThousand) {
    Json entries = Json::array();
    for (int i = 0; i < 6000; ++i) {
        entries.push_back(Json{{"file", std::to_string(i)}, {"destination", "/d"},
                               {"status", i % 3 == 0 ? "AUSENTE" : "OK"}, {"error", ""}});
    }
    const Json first = {{"entries", entries}, {"output_json", "a.json"}, {"output_csv", "a.csv"}};
    const Json second = {{"entries", Json::array({Json{{"file", "x"}, {"destination", "/e"}, {"status", "ERRO"},
                                                        {"error", "e"}}})},
                         {"output_json", "b.json"},
                         {"output_csv", "b.csv"}};
    const Json summary = audit_summary({first, second});
    EXPECT_EQ(summary["checked"], 6001);
    EXPECT_EQ(summary["ok_count"], 4000);
    EXPECT_EQ(summary["failed"], 2001);
    EXPECT_EQ(core::json_compact(summary["counts"]), R"({"AUSENTE": 2000, "OK": 4000, "ERRO": 1})");
    EXPECT_EQ(summary["entries"].size(), 5000u);
    EXPECT_EQ(summary["reports"], Json::array({"a.json", "a.csv", "b.json", "b.csv"}));
}

}  // namespace
}  // namespace veldan::reports
