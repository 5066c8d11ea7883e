#include "reports/pdf_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "job_report_fixture.hpp"
#include "support/env_var.hpp"

namespace veldan::reports {
namespace {

using core::Json;
using veldan::testing::EnvVar;
using namespace veldan::reports::testing;

TEST(PdfReportValues, HumanSizes) {
    struct Case {
        Json value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {nullptr, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1,0 KB"},
        {1536, "1,5 KB"},
        {1048575, "1024,0 KB"},  // the unit is chosen before rounding
        {1048576, "1,0 MB"},
        {2147483648ULL, "2,0 GB"},
        {1099511627776ULL * 2048, "2048,0 TB"},
        {18446744073709551615ULL, "16777216,0 TB"},
        {1536.0, "1,5 KB"},
        {"1536", "0 B"},
    };
    for (const Case& c : cases) EXPECT_EQ(human(c.value), c.text) << c.value.dump();
    EXPECT_EQ(human(1536.0), "1,5 KB");
    EXPECT_EQ(human(0.0), "0 B");
}

TEST(PdfReportValues, WhenShowsLocalTime) {
    struct Case {
        Json value;
        std::string sao_paulo;
        std::string tokyo;
    };
    const std::vector<Case> cases = {
        {"2025-01-05T17:07:00+00:00", "05/01/2025 14:07", "06/01/2025 02:07"},
        {"2025-01-05T17:07:59Z", "05/01/2025 14:07", "06/01/2025 02:07"},
        {"2025-01-05T17:07:00.123456+00:00", "05/01/2025 14:07", "06/01/2025 02:07"},
        {"2025-01-05T17:07:00+02:00", "05/01/2025 12:07", "06/01/2025 00:07"},
        {"2025-01-05T17:07:00-0130", "05/01/2025 15:37", "06/01/2025 03:37"},
        {"2025-01-01T01:00:00+00:00", "31/12/2024 22:00", "01/01/2025 10:00"},
        // Without an offset the stamp is local time already.
        {"2025-01-05T14:07:00", "05/01/2025 14:07", "05/01/2025 14:07"},
        {"2025-01-05 14:07", "05/01/2025 14:07", "05/01/2025 14:07"},
        {"2025-01-05", "05/01/2025 00:00", "05/01/2025 00:00"},
        // Unreadable values show themselves.
        {"ontem", "ontem", "ontem"},
        {"2025-02-30T10:00:00+00:00", "2025-02-30T10:00:00+00:00", "2025-02-30T10:00:00+00:00"},
        {"2025-01-05T24:00:00", "2025-01-05T24:00:00", "2025-01-05T24:00:00"},
        {"2025-01-05T17:07:00+00:00 ", "2025-01-05T17:07:00+00:00 ", "2025-01-05T17:07:00+00:00 "},
        {"2025-01-05T17:07:00+25:00", "2025-01-05T17:07:00+25:00", "2025-01-05T17:07:00+25:00"},
        {5, "5", "5"},
        {nullptr, "—", "—"},
        {"", "—", "—"},
    };
    {
        EnvVar zone("TZ", SAO_PAULO);
        for (const Case& c : cases) EXPECT_EQ(_when(c.value), c.sao_paulo) << c.value.dump();
    }
    {
        EnvVar zone("TZ", TOKYO);
        for (const Case& c : cases) EXPECT_EQ(_when(c.value), c.tokyo) << c.value.dump();
    }
}

TEST(PdfReportValues, LabelsAndName) {
    EXPECT_EQ(state_label("VERIFIED"), "Verificado");
    EXPECT_EQ(state_label("COPIED"), "Copiado · checagem pendente");
    EXPECT_EQ(state_label("PENDING_CHECK"), "Checagem na fila");
    EXPECT_EQ(state_label("SOMETHING_NEW"), "SOMETHING_NEW");
    EXPECT_EQ(std::size(STATE_LABELS), 16u);
    EXPECT_EQ(pdf_name("0123456789ab"), "VELDAN_RELATORIO_0123456789ab.pdf");
}

TEST(PdfReportValues, ReportListTakesSectionsThenTheirReports) {
    const Json a = engine_report({"/a"}, Json::array());
    const Json b = engine_report({"/b"}, Json::array());
    const Json c = engine_report({"/c"}, Json::array());
    const Json without_files{{"prepared_destinations", {"/x"}}, {"files", nullptr}};
    const Json direct_set{{"state", "CONCLUÍDO E VERIFICADO"}, {"reports", {b, without_files, c}}};

    const Json doc{{"job", job_view("VERIFIED")}, {"primary", direct_set}, {"secondary", a}};
    std::vector<std::string> roots;
    for (const Json* report : report_list(doc)) roots.push_back(report->at("prepared_destinations")[0]);
    EXPECT_EQ(roots, (std::vector<std::string>{"/b", "/c", "/a"}));

    EXPECT_TRUE(report_list(Json{{"job", job_view("QUEUED")}, {"primary", Json::object()}, {"secondary", nullptr}})
                    .empty());
    EXPECT_TRUE(report_list(Json::object()).empty());
}

TEST(PdfReportValues, DestinationLinesCountEachRootOfEachReport) {
    Json rows = Json::array();
    for (int i = 0; i < 10; ++i) {
        rows.push_back(row("f" + std::to_string(i), 1, hash_of(i),
                           {{"/b/one", i < 8 ? verified_copy(hash_of(i)) : pending_copy()},
                            {"/b/two", i == 0   ? failed_copy("Disco cheio")
                                       : i == 1 ? Json{{"status", "NÃO PROCESSADO"}}
                                       : i == 2 ? Json{{"status", "ERRO"}, {"error", ""}}
                                       : i == 3 ? Json{{"status", "ERRO"}, {"error", "x"}, {"pending_check", true}}
                                                : verified_copy(hash_of(i))}}));
    }
    const Json first = engine_report({"/b/one", "/b/two", "/b/none"}, rows);
    const Json second = engine_report({"/b/one"}, Json::array({rows[0]}));
    const std::vector<DestinationLine> lines = destination_lines({&first, &second});

    ASSERT_EQ(lines.size(), 4u);
    struct Expected {
        std::string root;
        std::int64_t verified, failed, pending, total;
        bool correct;
    };
    const std::vector<Expected> expected = {
        {"/b/one", 8, 0, 2, 10, false},
        {"/b/two", 6, 4, 0, 10, false},
        {"/b/none", 0, 0, 0, 10, false},
        {"/b/one", 1, 0, 0, 1, true},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].root, expected[i].root) << i;
        EXPECT_EQ(lines[i].verified, expected[i].verified) << i;
        EXPECT_EQ(lines[i].failed, expected[i].failed) << i;
        EXPECT_EQ(lines[i].pending, expected[i].pending) << i;
        EXPECT_EQ(lines[i].total, expected[i].total) << i;
        EXPECT_EQ(lines[i].correct(), expected[i].correct) << i;
    }
}

TEST(PdfReportValues, PlanPutsDestinationsInTheJobsOrderAndKeepsTheUnreached) {
    // A direct job of five files to three folders, cancelled: the third folder's run finished,
    // the first one's stopped after two files, and nothing reached the second.
    JobPlan plan;
    plan.backup_folders = {"/a/Evento", "/b/Evento", "/c/Evento"};
    std::vector<JobPlan::File> files;
    for (int i = 0; i < 5; ++i) files.push_back({"f" + std::to_string(i), 10});
    plan.list_files(files);
    Json complete = Json::array();
    Json cut_short = Json::array();
    for (int i = 0; i < 5; ++i) {
        complete.push_back(row("f" + std::to_string(i), 10, hash_of(i), {{"/c/Evento/", verified_copy(hash_of(i))}}));
        if (i < 2) {
            cut_short.push_back(row("f" + std::to_string(i), 10, hash_of(i),
                                    {{"/a/Evento", verified_copy(hash_of(i))},
                                     {"/x/Evento", verified_copy(hash_of(i))}}));
        }
    }
    const Json third = engine_report({"/c/Evento/"}, complete);
    const Json first = engine_report({"/a/Evento", "/x/Evento"}, cut_short);

    struct Expected {
        std::string root;
        std::int64_t verified, total, missing;
        bool reached, correct;
    };
    const std::vector<Expected> expected = {
        {"/a/Evento", 2, 5, 3, true, false},
        {"/b/Evento", 0, 5, 5, false, false},
        {"/c/Evento/", 5, 5, 0, true, true},
        // Named by a report but not by the job: still shown, after the job's own.
        {"/x/Evento", 2, 5, 3, true, false},
    };
    const std::vector<DestinationLine> lines = destination_lines({&third, &first}, plan);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].root, expected[i].root) << i;
        EXPECT_EQ(lines[i].verified, expected[i].verified) << i;
        EXPECT_EQ(lines[i].total, expected[i].total) << i;
        EXPECT_EQ(lines[i].missing, expected[i].missing) << i;
        EXPECT_EQ(lines[i].reached, expected[i].reached) << i;
        EXPECT_EQ(lines[i].correct(), expected[i].correct) << i;
    }
}

TEST(PdfReportValues, PlanListsEveryFileOnceWithTheCopiesTheJobMeantToMake) {
    // A master job to the primary and two more folders: a.jpg went to the primary under a
    // conflict name and on to one more folder, b.jpg only to the primary, c.jpg nowhere.
    JobPlan plan;
    plan.backup_folders = {"/p/E", "/d1/E", "/d2/E"};
    plan.list_files({{"DCIM/a.jpg", 10}, {"DCIM/b.jpg", 20}, {"DCIM/c.jpg", 30}});
    Json stored = verified_copy(hash_of(1));
    stored["target"] = "DCIM/a_VELDAN_2.jpg";
    const Json primary =
        engine_report({"/p/E"}, {row("DCIM/a.jpg", 10, hash_of(1), {{"/p/E", stored}}),
                                 row("DCIM/b.jpg", 20, hash_of(2), {{"/p/E", verified_copy(hash_of(2))}})});
    const Json secondary =
        engine_report({"/d1/E", "/d2/E"}, {row("DCIM/a_VELDAN_2.jpg", 10, hash_of(1),
                                                {{"/d1/E", verified_copy(hash_of(1))}})});

    struct Expected {
        std::string key;
        std::uint64_t size;
        std::int64_t ok, total;
        std::int64_t copies;
    };
    const std::vector<Expected> expected = {
        {"DCIM/a.jpg", 10, 2, 3, 2},
        {"DCIM/b.jpg", 20, 1, 3, 1},
        {"DCIM/c.jpg", 30, 0, 3, 0},
    };
    const FileList entries = file_entries({&primary, &secondary}, plan);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].key, expected[i].key) << i;
        EXPECT_EQ(entries[i].size, expected[i].size) << i;
        EXPECT_EQ(entries[i].ok, expected[i].ok) << i;
        EXPECT_EQ(entries[i].total, expected[i].total) << i;
        EXPECT_EQ(entries[i].copies, expected[i].copies) << i;
    }
    EXPECT_TRUE(entries[2].sha256.empty());
}

TEST(PdfReportValues, HeadlineRules) {
    DestinationLine good;
    good.root = "/a";
    good.verified = good.total = 3;
    DestinationLine empty;
    empty.root = "/e";
    DestinationLine failing = good;
    failing.verified = 2;
    failing.failed = 1;
    DestinationLine waiting = good;
    waiting.verified = 2;
    waiting.pending = 1;
    // Every row of its report verified, but the report stopped one file short of the job.
    DestinationLine short_run = good;
    short_run.verified = 2;
    short_run.missing = 1;
    DestinationLine unreached;
    unreached.root = "/u";
    unreached.total = unreached.missing = 3;
    unreached.reached = false;

    struct Case {
        std::vector<DestinationLine> lines;
        std::string state;
        std::string title;
        std::string color;
    };
    const std::string green = rgb(GREEN), red = rgb(RED), yellow = rgb(YELLOW);
    const std::vector<Case> cases = {
        {{good, good}, "VERIFIED", "TODAS AS CÓPIAS VERIFICADAS POR SHA-256", green},
        {{good, good}, "COPIED", "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA", yellow},
        {{}, "VERIFIED", "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA", yellow},
        {{good, empty}, "VERIFIED", "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA", yellow},
        {{good, waiting}, "VERIFIED", "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA", yellow},
        {{good, failing}, "VERIFIED", "ATENÇÃO: HÁ CÓPIAS COM FALHA", red},
        {{failing}, "CHECK_ERROR", "ATENÇÃO: HÁ CÓPIAS COM FALHA", red},
        {{good, good}, "CHECK_ERROR", "FALHA NA CHECAGEM FINAL · VERIFICAÇÃO NÃO CONCLUÍDA", red},
        // A job that did not complete says so whatever its reports hold.
        {{good, good}, "CANCELLED", "TRABALHO CANCELADO · BACKUP NÃO CONCLUÍDO", red},
        {{good, failing}, "ERROR", "TRABALHO COM FALHA · BACKUP NÃO CONCLUÍDO", red},
        {{good}, "DISTRIBUTION_ERROR", "FALHA NA DISTRIBUIÇÃO · BACKUP NÃO CONCLUÍDO", red},
        {{good, good}, "INTERRUPTED", "TRABALHO INTERROMPIDO · BACKUP NÃO CONCLUÍDO", yellow},
        {{good, failing}, "PAUSED", "TRABALHO PAUSADO · RELATÓRIO PARCIAL", yellow},
        {{good, good}, "FINAL_CHECK", "TRABALHO EM ANDAMENTO · RELATÓRIO PARCIAL", yellow},
        {{}, "QUEUED", "TRABALHO EM ANDAMENTO · RELATÓRIO PARCIAL", yellow},
        // Fewer folders or files than the job expected is never green nor "copies written".
        {{good, unreached}, "VERIFIED", "BACKUP INCOMPLETO · FALTAM ARQUIVOS OU DESTINOS", red},
        {{good, short_run}, "COPIED", "BACKUP INCOMPLETO · FALTAM ARQUIVOS OU DESTINOS", red},
    };
    for (const Case& c : cases) {
        const Headline h = headline(c.lines, c.state);
        EXPECT_EQ(h.title, c.title) << c.state << " " << c.lines.size();
        EXPECT_EQ(rgb(h.color), c.color) << c.state << " " << c.lines.size();
    }
}

TEST(PdfReportValues, ConflictNameJoinsTheCardFile) {
    // The card's IMG_0001.JPG met another file of that name in the primary folder and was
    // stored as IMG_0001_VELDAN_2.JPG; the distribution copied that name to two more folders.
    Json stored = verified_copy(hash_of(1));
    stored["target"] = "DCIM/IMG_0001_VELDAN_2.JPG";
    const Json primary = engine_report(
        {"/master/Evento"}, {row("DCIM/IMG_0001.JPG", 2048, hash_of(1), {{"/master/Evento", stored}}),
                             row("DCIM/IMG_0002.JPG", 10, hash_of(2), {{"/master/Evento", verified_copy(hash_of(2))}})});
    const Json secondary = engine_report(
        {"/d1/Evento", "/d2/Evento"},
        {row("DCIM/IMG_0001_VELDAN_2.JPG", 2048, "", {{"/d1/Evento", verified_copy(hash_of(1))},
                                                       {"/d2/Evento", failed_copy("Checagem final: diferente")}}),
         row("DCIM/IMG_0002.JPG", 10, hash_of(2), {{"/d1/Evento", verified_copy(hash_of(2))},
                                                   {"/d2/Evento", verified_copy(hash_of(2))}})});

    const FileList entries = file_entries({&primary, &secondary});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, "DCIM/IMG_0001.JPG");
    EXPECT_EQ(entries[0].size, 2048u);
    EXPECT_EQ(entries[0].sha256, hash_of(1));
    EXPECT_EQ(entries[0].ok, 2);
    EXPECT_EQ(entries[0].total, 3);
    EXPECT_EQ(entries[1].key, "DCIM/IMG_0002.JPG");
    EXPECT_EQ(entries[1].ok, 3);
    EXPECT_EQ(entries[1].total, 3);

    // The alias only applies to later reports: in the first one a name is its own file.
    const FileList alone = file_entries({&secondary, &primary});
    EXPECT_EQ(alone.size(), 3u);
}

// Reports list their rows as a card's scan orders them, and the list is then made as they are
// read; rows in another order give the same list, gathered whole. Names that differ only in
// letter case, a copy under a conflict name and planned files nobody copied take part.
TEST(PdfReportValues, FilesListedAsTheReportsAreReadMatchThoseGatheredWhole) {
    Json renamed = verified_copy(hash_of(3));
    renamed["target"] = "b_VELDAN_2.jpg";
    const Json primary = engine_report({"/p"}, {row("A.jpg", 1, hash_of(1), {{"/p", verified_copy(hash_of(1))}}),
                                                row("a.JPG", 2, hash_of(2), {{"/p", verified_copy(hash_of(2))}}),
                                                row("b.jpg", 3, hash_of(3), {{"/p", renamed}}),
                                                row("c.jpg", 4, hash_of(4), {{"/p", verified_copy(hash_of(4))}})});
    const Json later = Json::array({row("a.JPG", 2, hash_of(2), {{"/d", verified_copy(hash_of(2))}}),
                                    row("A.jpg", 1, hash_of(1), {{"/d", failed_copy("diferente")}}),
                                    row("b_VELDAN_2.jpg", 3, hash_of(3), {{"/d", verified_copy(hash_of(3))}}),
                                    row("c.jpg", 4, hash_of(4), {{"/d", verified_copy(hash_of(4))}}),
                                    row("d.jpg", 5, hash_of(5), {{"/d", verified_copy(hash_of(5))}})});
    Json reversed = Json::array();
    for (auto it = later.rbegin(); it != later.rend(); ++it) reversed.push_back(*it);
    JobPlan plan;
    plan.backup_folders = {"/p", "/d"};
    plan.list_files({{"A.jpg", 1}, {"a.JPG", 2}, {"b.jpg", 3}, {"c.jpg", 4}, {"e.jpg", 6}});

    struct Expected {
        std::string key;
        std::uint64_t size;
        std::string sha256;
        std::int64_t ok, total, copies;
    };
    const std::vector<Expected> expected = {
        {"A.jpg", 1, hash_of(1), 1, 2, 2}, {"a.JPG", 2, hash_of(2), 2, 2, 2}, {"b.jpg", 3, hash_of(3), 2, 2, 2},
        {"c.jpg", 4, hash_of(4), 2, 2, 2}, {"d.jpg", 5, hash_of(5), 1, 2, 1}, {"e.jpg", 6, "", 0, 2, 0},
    };
    for (const Json& rows : {later, reversed}) {
        SCOPED_TRACE(rows.front()["relative"].get<std::string>());
        const Json secondary = engine_report({"/d"}, rows);
        const FileList entries = file_entries({&primary, &secondary}, plan);
        ASSERT_EQ(entries.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ListedFile entry = entries[i];
            EXPECT_EQ(entry.key, expected[i].key) << i;
            EXPECT_EQ(entry.size, expected[i].size) << i;
            EXPECT_EQ(entry.sha256, expected[i].sha256) << i;
            EXPECT_EQ(entry.ok, expected[i].ok) << i;
            EXPECT_EQ(entry.total, expected[i].total) << i;
            EXPECT_EQ(entry.copies, expected[i].copies) << i;
        }
    }
}

TEST(PdfReportValues, FileKeysSortByLowerCaseKeepingFirstSeenOrder) {
    const Json report = engine_report(
        {"/d"}, {row("b.jpg", 1, "", Json::object()), row("a.JPG", 2, "", Json::object()),
                 row("Ébano.jpg", 3, "", Json::object()), row("A.jpg", 4, "", Json::object()),
                 row("B.JPG", 5, "", Json::object()), row("c.jpg", 6, "", Json::object()),
                 row("a.JPG", 7, hash_of(7), {{"/d", verified_copy(hash_of(7))}})});
    std::vector<std::string> keys;
    for (const ListedFile entry : file_entries({&report})) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.JPG", "A.jpg", "b.jpg", "B.JPG", "c.jpg", "Ébano.jpg"}));

    // Long enough that the sort does more than insert: the tie order must still hold.
    Json many = Json::array();
    std::vector<std::string> expected;
    for (int n = 0; n < 30; ++n) {
        const std::string lower_name = "img_" + std::to_string(100 + n) + ".jpg";
        const std::string upper_name = core::upper(lower_name);
        expected.push_back(n % 2 ? upper_name : lower_name);
        expected.push_back(n % 2 ? lower_name : upper_name);
    }
    for (int n = 29; n >= 0; --n) many.push_back(row(expected[2 * n], 1, "", Json::object()));
    for (int n = 0; n < 30; ++n) many.push_back(row(expected[2 * n + 1], 1, "", Json::object()));
    const Json long_report = engine_report({"/d"}, many);
    keys.clear();
    for (const ListedFile entry : file_entries({&long_report})) keys.push_back(entry.key);
    EXPECT_EQ(keys, expected);

    // A later row of the same key keeps the first size and lends its hash when there was none.
    const ListedFile merged = file_entries({&report}).front();
    EXPECT_EQ(merged.size, 2u);
    EXPECT_EQ(merged.sha256, hash_of(7));
    EXPECT_EQ(merged.ok, 1);
    EXPECT_EQ(merged.total, 1);
}

}  // namespace
}  // namespace veldan::reports
