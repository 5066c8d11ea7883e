#include "reports/pdf_report.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "job_report_fixture.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;
using core::Json;
using veldan::testing::EnvVar;
using veldan::testing::TempDir;
using namespace veldan::reports::testing;

// The bytes the PDF writer puts in a content stream for UTF-8 text.
std::string win(const std::string& utf8) {
    std::string out;
    for (char32_t c : core::to_code_points(utf8)) out.push_back(static_cast<char>(core::cp1252_byte(c).value()));
    return out;
}

// One text operation of a laid-out document.
struct Drawn {
    std::size_t page;
    std::string color;
    std::string font;
    double size;
    double x;
    double y;
    std::string text;  // Windows-1252, escapes removed
};

std::vector<Drawn> texts_of(const PDF& pdf) {
    static const std::regex op(
        R"(^BT ([\d.]+ [\d.]+ [\d.]+) rg /(F\d) ([\d.]+) Tf (-?[\d.]+) (-?[\d.]+) Td \((.*)\) Tj ET$)");
    std::vector<Drawn> out;
    for (std::size_t p = 0; p < pdf.pages.size(); ++p) {
        for (const std::string& operation : pdf.pages[p]) {
            std::smatch m;
            if (!std::regex_match(operation, m, op)) continue;
            std::string text;
            const std::string escaped = m[6];
            for (std::size_t i = 0; i < escaped.size(); ++i) {
                if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
                text.push_back(escaped[i]);
            }
            out.push_back({p, m[1], m[2], std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), text});
        }
    }
    return out;
}

// The first drawn text equal to `utf8`.
std::optional<Drawn> find_text(const PDF& pdf, const std::string& utf8) {
    for (const Drawn& d : texts_of(pdf)) {
        if (d.text == win(utf8)) return d;
    }
    return std::nullopt;
}

struct ToolRun {
    int status;
    std::string output;
};

ToolRun run_tool(const std::string& command) {
    ToolRun result{-1, {}};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_tool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string page_text(const fs::path& pdf, int page) {
    const std::string n = std::to_string(page);
    return run_tool("pdftotext -layout -enc UTF-8 -f " + n + " -l " + n + " '" + pdf.string() + "' -").output;
}


TEST(PdfReportLayout, FirstPageParts) {
    EnvVar zone("TZ", SAO_PAULO);
    const Json primary = engine_report({"/master/Evento"}, all_verified({"/master/Evento"}, 2),
                                       "2025-01-05T17:07:00+00:00", "2025-01-05T17:30:00+00:00");
    const Json secondary = engine_report({"/d1/Evento"}, all_verified({"/d1/Evento"}, 2), "2025-01-05T17:31:00+00:00",
                                         "2025-01-05T18:02:00+00:00");
    PDF pdf;
    lay_out_job_report(pdf, document(job_view("VERIFIED", 2, 3072), primary, secondary), "v0.11.2 (build 0007)");
    ASSERT_EQ(pdf.pages.size(), 1u);

    // Header band, brand, folder and job id.
    EXPECT_EQ(pdf.pages[0][0], "0.040 0.040 0.040 rg 0.00 779.89 595.28 62.00 re f");
    const auto zud = find_text(pdf, "ZUD IRIZA");
    ASSERT_TRUE(zud);
    EXPECT_NEAR(zud->x, 40 + text_width("VELDAN", 20, Font::F2) + 6, 0.006);
    const auto folder = find_text(pdf, "Casamento Ana & Leo");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->font, "F2");
    EXPECT_NEAR(folder->x + text_width(win("Casamento Ana & Leo"), 11, Font::F2), 555.28, 0.006);

    const auto title = find_text(pdf, "TODAS AS CÓPIAS VERIFICADAS POR SHA-256");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->color, rgb(GREEN));
    EXPECT_NEAR(title->y, 751.89 - 10, 0.006);
    EXPECT_TRUE(find_text(pdf, "2 arquivos · 3,0 KB · 2 destinos · estado: Verificado"));

    // Identification: the earliest start and the latest end of both reports, in local time.
    EXPECT_TRUE(find_text(pdf, "05/01/2025 14:07"));
    EXPECT_TRUE(find_text(pdf, "05/01/2025 15:02"));
    EXPECT_TRUE(find_text(pdf, "Pasta principal + distribuição"));
    EXPECT_TRUE(find_text(pdf, "João"));
    for (const std::string heading : {"IDENTIFICAÇÃO", "DESTINOS", "ARQUIVOS (2)", "SOBRE ESTA VERIFICAÇÃO"}) {
        const auto drawn = find_text(pdf, heading);
        ASSERT_TRUE(drawn) << heading;
        EXPECT_EQ(drawn->color, rgb(GREEN)) << heading;
    }

    const auto footer = find_text(pdf, "Página 1 de 1");
    ASSERT_TRUE(footer);
    EXPECT_EQ(footer->y, 22);
    bool versioned = false;
    for (const Drawn& d : texts_of(pdf)) {
        versioned |= d.text.rfind(win("VELDAN Zud Iriza v0.11.2 (build 0007) · gerado em "), 0) == 0;
    }
    EXPECT_TRUE(versioned);
}

// The whole time of a finished job, and the speed at which it took the card.
TEST(PdfReportLayout, DurationAndAverageSpeed) {
    EnvVar zone("TZ", SAO_PAULO);
    const Json primary = engine_report({"/master/Evento"}, all_verified({"/master/Evento"}, 2),
                                       "2025-01-05T17:07:00+00:00", "2025-01-05T17:10:05+00:00");
    PDF pdf;
    lay_out_job_report(pdf, document(job_view("VERIFIED", 2, 185 * 1024 * 1024), primary), "");
    EXPECT_TRUE(find_text(pdf, "DURAÇÃO"));
    EXPECT_TRUE(find_text(pdf, "3 min 05 s"));
    EXPECT_TRUE(find_text(pdf, "1,0 MB/s"));
    // A job that did not copy the whole card has no speed of its own.
    PDF failed;
    lay_out_job_report(failed, document(job_view("ERROR", 2, 185 * 1024 * 1024), primary), "");
    EXPECT_TRUE(find_text(failed, "3 min 05 s"));
    EXPECT_FALSE(find_text(failed, "1,0 MB/s"));
}

// A job that stopped short says why under its headline; the note promises manifests only in
// the folders that got one; an event's name keeps its start; each folder carries its drive.
TEST(PdfReportLayout, AFailedJobSaysWhyAndPromisesOnlyTheManifestsItWrote) {
    Json job = job_view("DISTRIBUTION_ERROR", 1, 1536);
    job["folder"] = "Casamento de Ana Souza e Leonardo Martins — cerimônia, festa e ensaio do dia seguinte";
    job["cause"] = "Destino /d1 cheio: faltam 414,0 MB (livres 1,0 MB, necessários 415,0 MB) — libere espaço ou troque o "
                   "destino e use Retomar falha.";
    const Json primary = engine_report({"/master/Evento"}, all_verified({"/master/Evento"}, 1));
    Json secondary = engine_report({"/d1/Evento"}, Json::array());
    secondary["unsaved_manifests"] = Json::array({"/d1/Evento"});
    JobPlan plan;
    plan.backup_folders = {"/master/Evento", "/d1/Evento", "/d2/Evento"};
    plan.labels = {{"/master/Evento", "SSD Estúdio"}};
    PDF pdf;
    lay_out_job_report(pdf, document(job, primary, secondary), "", plan);

    EXPECT_TRUE(find_text(pdf, "POR QUE FALHOU"));
    bool said = false;
    for (const Drawn& d : texts_of(pdf)) said |= d.text.rfind(win("Destino /d1 cheio: faltam 414,0 MB"), 0) == 0 && d.color == rgb(RED);
    EXPECT_TRUE(said);

    bool started = false;
    for (const Drawn& d : texts_of(pdf)) started |= d.text.rfind(win("Casamento de Ana Souza"), 0) == 0 && d.text.ends_with(win("…"));
    EXPECT_TRUE(started) << "the event's name loses its end, never its start";

    const auto label = find_text(pdf, "SSD Estúdio");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->font, "F2");
    EXPECT_TRUE(find_text(pdf, "/master/Evento"));

    std::string note;
    for (const Drawn& d : texts_of(pdf)) {
        if (d.color == rgb(GREY) && d.size == 8.5) note += d.text + " ";
    }
    EXPECT_NE(note.find(win("exceto: /d1/Evento, /d2/Evento.")), std::string::npos) << note;
    EXPECT_EQ(note.find(win("acompanham cada pasta de destino.")), std::string::npos) << note;
}

TEST(PdfReportLayout, MissingValuesShowPlaceholders) {
    EnvVar zone("TZ", SAO_PAULO);
    Json job = job_view("QUEUED");
    job["folder"] = "";
    job["client"] = nullptr;
    job.erase("operator");
    job["mode"] = "direct";
    // A report without a start stamp: the job's creation time stands in.
    const Json report = engine_report({"/d"}, Json::array({row("x.jpg", 5, "", {{"/d", pending_copy()}})}));
    PDF pdf;
    lay_out_job_report(pdf, document(job, report), "");

    std::size_t no_folder = 0;
    std::size_t dashes = 0;
    for (const Drawn& d : texts_of(pdf)) {
        no_folder += d.text == "Sem pasta de evento";
        dashes += d.text == win("—");
    }
    EXPECT_EQ(no_folder, 2u);  // the page header and the identification
    EXPECT_EQ(dashes, 5u);  // client, operator, the missing end time, and so no duration nor speed
    EXPECT_TRUE(find_text(pdf, "05/01/2025 13:00"));
    EXPECT_TRUE(find_text(pdf, "Cópia direta"));
    const auto no_hash = find_text(pdf, "sem hash");
    ASSERT_TRUE(no_hash);
    EXPECT_EQ(no_hash->color, rgb(RED));
    const auto pending = find_text(pdf, "Checagem pendente");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->color, rgb(YELLOW));
    const auto count = find_text(pdf, "0/1");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->color, rgb(RED));

    // Nothing at all still gives a report.
    PDF bare;
    lay_out_job_report(bare, Json::object(), "");
    EXPECT_TRUE(find_text(bare, "0 arquivos · 0 B · 0 destinos · estado: "));
    EXPECT_TRUE(find_text(bare, "ARQUIVOS (0)"));
}

TEST(PdfReportLayout, DestinationRowsCarryTheirSituation) {
    Json rows = Json::array();
    for (int i = 0; i < 10; ++i) {
        rows.push_back(row("f" + std::to_string(i), 1, hash_of(i),
                           {{"/ok", verified_copy(hash_of(i))},
                            {"/wait", i < 8 ? verified_copy(hash_of(i)) : pending_copy()},
                            {"/bad", i == 4 ? failed_copy("falhou") : verified_copy(hash_of(i))}}));
    }
    PDF pdf;
    lay_out_job_report(pdf, document(job_view("VERIFIED", 10), engine_report({"/ok", "/wait", "/bad", "/gone"}, rows)),
                       "");
    const std::vector<Drawn> drawn = texts_of(pdf);
    struct Row {
        std::string root, count, label;
        Color color;
    };
    const std::vector<Row> expected = {
        {"/ok", "10 / 10", "Verificado", GREEN},
        {"/wait", "8 / 10", "Checagem pendente", YELLOW},
        {"/bad", "9 / 10", "Com falha", RED},
        {"/gone", "0 / 10", "Incompleto", YELLOW},
    };
    for (const Row& r : expected) {
        const auto root = find_text(pdf, r.root);
        ASSERT_TRUE(root) << r.root;
        EXPECT_EQ(root->font, "F3");
        bool count = false, label = false;
        for (const Drawn& d : drawn) {
            if (d.y != root->y) continue;
            count |= d.x == 390 && d.text == r.count;
            label |= d.x == 470 && d.text == r.label && d.color == rgb(r.color);
        }
        EXPECT_TRUE(count) << r.root;
        EXPECT_TRUE(label) << r.root;
    }
    const auto title = find_text(pdf, "ATENÇÃO: HÁ CÓPIAS COM FALHA");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->color, rgb(RED));
}

// A sealed folder shows its history and root hash under its row, for the client to compare
// with what the next stop's tool reads; a folder without one shows nothing more.
TEST(PdfReportLayout, ASealedFolderShowsItsHistoryAndRootHash) {
    Json report = engine_report({"/sealed", "/plain"}, all_verified({"/sealed", "/plain"}, 2));
    report["history"] = {{"format", "xxh128"},
                         {"generations",
                          {{"/sealed",
                            {{"generation", 2},
                             {"file", "0002_E_2024-05-01_120000Z.mhl"},
                             {"process", "in-place"},
                             {"root_content", "a5bc5f17d262c64ec59fcb16ec5d4463"},
                             {"root_structure", "30274612bfc3ad0defc178f1adaa3163"}}}}}};
    PDF pdf;
    lay_out_job_report(pdf, document(job_view("VERIFIED", 2), report), "");
    const auto sealed = find_text(pdf, "/sealed");
    const auto plain = find_text(pdf, "/plain");
    const auto seal = find_text(pdf, "Histórico ASC MHL selado: geração 2, XXH128");
    const auto root = find_text(pdf, "raiz: conteúdo a5bc5f17d262c64ec59fcb16ec5d4463 · estrutura "
                                     "30274612bfc3ad0defc178f1adaa3163");
    ASSERT_TRUE(sealed && plain && seal && root);
    EXPECT_EQ(seal->x, 46);
    EXPECT_EQ(seal->y, sealed->y - 11);
    EXPECT_EQ(seal->color, rgb(GREY));
    EXPECT_EQ(root->y, sealed->y - 22);
    EXPECT_EQ(root->font, "F3");
    EXPECT_EQ(plain->y, sealed->y - 38) << "the next row starts below the two lines";
    for (const Drawn& d : texts_of(pdf)) {
        EXPECT_FALSE(d.y < plain->y && d.y > plain->y - 16 && d.x == 46) << "a folder without a history: " << d.text;
    }
}

Json long_document();

// The drawing operations without the footer's time of generation, which moves on.
std::vector<std::vector<std::string>> without_time(const PDF& pdf) {
    std::vector<std::vector<std::string>> pages;
    for (const auto& page : pdf.pages) {
        pages.emplace_back();
        for (const std::string& operation : page) {
            if (operation.find("gerado em") == std::string::npos) pages.back().push_back(operation);
        }
    }
    return pages;
}

// A direct job of three files to three folders, of which one report reached the first.
Json cut_short_document(const std::string& state) {
    Json job = job_view(state, 3, 3 * 1536);
    job["mode"] = "direct";
    return document(job, Json{{"state", "CANCELADO / INCOMPLETO"},
                              {"reports", Json::array({engine_report({"/d1/E"}, all_verified({"/d1/E"}, 1))})}});
}

JobPlan three_folder_plan() {
    JobPlan plan;
    plan.backup_folders = {"/d1/E", "/d2/E", "/d3/E"};
    std::vector<JobPlan::File> files;
    for (int i = 0; i < 3; ++i) files.push_back({"DCIM/IMG_" + std::to_string(1000 + i) + ".JPG", 1536});
    plan.list_files(files);
    return plan;
}

TEST(PdfReportLayout, WhatNoReportReachedIsListedWithItsState) {
    struct Case {
        std::string state;
        std::string title;
        Color title_color;
        Color unreached_color;
    };
    const std::vector<Case> cases = {
        {"CANCELLED", "TRABALHO CANCELADO · BACKUP NÃO CONCLUÍDO", RED, RED},
        // Still copying: the other folders may yet be reached.
        {"DIRECT_COPY", "TRABALHO EM ANDAMENTO · RELATÓRIO PARCIAL", YELLOW, YELLOW},
    };
    for (const Case& c : cases) {
        PDF pdf;
        lay_out_job_report(pdf, cut_short_document(c.state), "", three_folder_plan());
        const auto title = find_text(pdf, c.title);
        ASSERT_TRUE(title) << c.state;
        EXPECT_EQ(title->color, rgb(c.title_color)) << c.state;
        EXPECT_TRUE(find_text(pdf, "3 arquivos · 4,5 KB · 3 destinos · estado: " + state_label(c.state)))
            << c.state;
        EXPECT_TRUE(find_text(pdf, "ARQUIVOS (3)")) << c.state;

        const std::vector<Drawn> drawn = texts_of(pdf);
        struct Row {
            std::string root, count, label;
            Color color;
        };
        const std::vector<Row> rows = {
            {"/d1/E", "1 / 3", "Incompleto", YELLOW},
            {"/d2/E", "0 / 3", "Não alcançado", c.unreached_color},
            {"/d3/E", "0 / 3", "Não alcançado", c.unreached_color},
        };
        double previous_y = PAGE_H;
        for (const Row& r : rows) {
            const auto root = find_text(pdf, r.root);
            ASSERT_TRUE(root) << r.root;
            EXPECT_LT(root->y, previous_y) << r.root << ": the job's order";
            previous_y = root->y;
            bool count = false, label = false;
            for (const Drawn& d : drawn) {
                if (d.y != root->y) continue;
                count |= d.x == 390 && d.text == r.count;
                label |= d.x == 470 && d.text == win(r.label) && d.color == rgb(r.color);
            }
            EXPECT_TRUE(count) << c.state << " " << r.root;
            EXPECT_TRUE(label) << c.state << " " << r.root;
        }

        // The copied file counts the copies the job meant to make; the others were never copied.
        std::size_t never_copied = 0;
        for (const Drawn& d : drawn) {
            if (d.text == win("não copiado")) {
                ++never_copied;
                EXPECT_EQ(d.color, rgb(RED));
                EXPECT_EQ(d.font, "F3");
            }
            if (d.text == "0/3" || d.text == "1/3") {
                EXPECT_EQ(d.color, rgb(RED)) << d.text;
            }
        }
        EXPECT_EQ(never_copied, 2u) << c.state;
        EXPECT_FALSE(find_text(pdf, "sem hash")) << c.state;
        EXPECT_FALSE(find_text(pdf, "1/1")) << c.state;
    }
}

TEST(PdfReportLayout, ACompleteJobIsDrawnAlikeWithOrWithoutItsPlan) {
    const auto images = [](int count) {
        std::vector<JobPlan::File> files;
        for (int i = 0; i < count; ++i) files.push_back({"DCIM/IMG_" + std::to_string(1000 + i) + ".JPG", 1536});
        return files;
    };
    JobPlan master;
    master.backup_folders = {"/master/Evento", "/d1/Evento"};
    master.list_files(images(2));
    JobPlan direct;
    direct.backup_folders = {"/d1", "/d2"};
    direct.list_files(images(200));
    struct Case {
        Json doc;
        JobPlan plan;
    };
    const std::vector<Case> cases = {
        {document(job_view("VERIFIED", 2, 3072), engine_report({"/master/Evento"}, all_verified({"/master/Evento"}, 2)),
                  engine_report({"/d1/Evento"}, all_verified({"/d1/Evento"}, 2))),
         master},
        {long_document(), direct},
    };
    for (const Case& c : cases) {
        PDF plain;
        lay_out_job_report(plain, c.doc, "v1");
        PDF planned;
        lay_out_job_report(planned, c.doc, "v1", c.plan);
        EXPECT_EQ(without_time(planned), without_time(plain));
    }
}

// Enough files for four pages.
Json long_document() {
    return document(job_view("VERIFIED", 200, 200 * 1536),
                    engine_report({"/d1", "/d2"}, all_verified({"/d1", "/d2"}, 200), "2025-01-05T17:07:00+00:00",
                                  "2025-01-05T18:02:00+00:00"));
}

TEST(PdfReportLayout, LongListsBreakPagesAndKeepTheirShading) {
    PDF pdf;
    const std::string before = now_local();
    lay_out_job_report(pdf, long_document(), "");
    const std::string after = now_local();
    ASSERT_GE(pdf.pages.size(), 4u);
    const std::string pages = std::to_string(pdf.pages.size());

    for (std::size_t p = 0; p < pdf.pages.size(); ++p) {
        const auto number = find_text(pdf, "Página " + std::to_string(p + 1) + " de " + pages);
        ASSERT_TRUE(number) << p;
        EXPECT_EQ(number->page, p);
        EXPECT_EQ(number->color, rgb(GREY));
    }
    // With no version the name and the dot keep the two blanks between them; every page
    // carries the same time of generation.
    std::vector<std::size_t> footer_pages;
    for (const Drawn& d : texts_of(pdf)) {
        if (d.text.rfind("VELDAN Zud Iriza", 0) != 0) continue;
        footer_pages.push_back(d.page);
        EXPECT_TRUE(d.text == win("VELDAN Zud Iriza  · gerado em " + before) ||
                    d.text == win("VELDAN Zud Iriza  · gerado em " + after))
            << d.text;
        EXPECT_EQ(d.x, 40);
        EXPECT_EQ(d.y, 22);
    }
    EXPECT_EQ(footer_pages.size(), pdf.pages.size());
    // Every page after the first opens with the header band and, while the list goes on,
    // with the table header again, right below the band.
    std::vector<std::size_t> header_pages;
    for (const Drawn& d : texts_of(pdf)) {
        if (d.text == "ARQUIVO") header_pages.push_back(d.page);
        if (d.text == "ARQUIVO" && d.page > 0) {
            EXPECT_NEAR(d.y, 758.89, 0.006);
        }
        // Content stops above the footer.
        if (d.y < 70) {
            EXPECT_EQ(d.y, 22) << d.text;
        }
    }
    ASSERT_GE(header_pages.size(), 3u);
    for (std::size_t i = 0; i < header_pages.size(); ++i) EXPECT_EQ(header_pages[i], i) << i;
    for (const auto& page : pdf.pages) EXPECT_EQ(page.front(), "0.040 0.040 0.040 rg 0.00 779.89 595.28 62.00 re f");

    // Shading marks every second file, counted over the whole list, not per page.
    const std::string shade = "0.975 0.975 0.975 rg 40.00 ";
    std::vector<bool> shaded;
    for (const auto& page : pdf.pages) {
        bool pending_shade = false;
        for (const std::string& operation : page) {
            if (operation.rfind(shade, 0) == 0) pending_shade = true;
            if (operation.find(" Td (DCIM/IMG_") != std::string::npos) {
                shaded.push_back(pending_shade);
                pending_shade = false;
            }
        }
    }
    ASSERT_EQ(shaded.size(), 200u);
    for (std::size_t i = 0; i < shaded.size(); ++i) EXPECT_EQ(shaded[i], i % 2 == 1) << i;
}

TEST(PdfReportFile, ReadsBackWithPdfTools) {
    if (!have_tool("pdftotext") || !have_tool("qpdf")) GTEST_SKIP() << "poppler-utils or qpdf is not installed";
    EnvVar zone("TZ", SAO_PAULO);
    TempDir dir;
    const fs::path path = dir / "relatorios_pdf" / pdf_name("0123456789ab");
    EXPECT_EQ(build_job_pdf(long_document(), path), path);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    const ToolRun check = run_tool("qpdf --check '" + path.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos) << check.output;
    const ToolRun count = run_tool("qpdf --show-npages '" + path.string() + "'");
    const int pages = std::stoi(count.output);
    ASSERT_GE(pages, 4);

    const std::string first = page_text(path, 1);
    for (const std::string& expected : std::vector<std::string>{
             "VELDAN", "ZUD IRIZA", "Relatório de backup e verificação SHA-256", "Trabalho 0123456789ab",
          "TODAS AS CÓPIAS VERIFICADAS POR SHA-256", "200 arquivos · 300,0 KB · 2 destinos · estado: Verificado",
          "CLIENTE / PRODUÇÃO", "Ana Souza", "05/01/2025 14:07", "05/01/2025 15:02", "/media/card/DCIM",
          "ARQUIVOS (200)", "DCIM/IMG_1000.JPG", "1,5 KB", hash_of(0), "2/2"}) {
        EXPECT_NE(first.find(expected), std::string::npos) << expected << "\n" << first;
    }
    EXPECT_NE(first.find("VELDAN Zud Iriza · gerado em "), std::string::npos) << first;

    for (int p = 1; p <= pages; ++p) {
        const std::string text = page_text(path, p);
        EXPECT_NE(text.find("Página " + std::to_string(p) + " de " + std::to_string(pages)), std::string::npos)
            << text;
        if (p > 1 && p < pages) {
            EXPECT_NE(text.find("ARQUIVO"), std::string::npos) << text;
            EXPECT_NE(text.find("CÓPIAS OK"), std::string::npos) << text;
        }
    }
    const std::string last = page_text(path, pages);
    EXPECT_NE(last.find("DCIM/IMG_1199.JPG"), std::string::npos) << last;
    EXPECT_NE(last.find("SOBRE ESTA VERIFICAÇÃO"), std::string::npos) << last;
    EXPECT_NE(last.find("Manifestos JSON/CSV com todos os registros"), std::string::npos) << last;

    // A second build replaces the file.
    const auto before = fs::file_size(path);
    build_job_pdf(document(job_view("QUEUED"), Json::object()), path, "v1.0.0 (build 0001)");
    EXPECT_LT(fs::file_size(path), before);
    EXPECT_NE(page_text(path, 1).find("VELDAN Zud Iriza v1.0.0 (build 0001) · gerado em "), std::string::npos);
}

TEST(PdfReportFile, HeadlineOfEachOutcomeReadsBack) {
    if (!have_tool("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    Json failing = all_verified({"/d1", "/d2"}, 3);
    failing[1]["destinations"]["/d2"] = failed_copy("Checagem final: SHA-256 diferente");
    struct Case {
        std::string state;
        Json rows;
        std::vector<std::string> prepared;
        std::string title;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"VERIFIED", all_verified({"/d1", "/d2"}, 3), {"/d1", "/d2"}, "TODAS AS CÓPIAS VERIFICADAS POR SHA-256",
         "3 arquivos · 4,5 KB · 2 destinos · estado: Verificado"},
        {"COPIED", all_verified({"/d1", "/d2"}, 3), {"/d1", "/d2"}, "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA",
         "3 arquivos · 4,5 KB · 2 destinos · estado: Copiado · checagem pendente"},
        {"VERIFIED", all_verified({}, 3), {}, "CÓPIAS GRAVADAS · VERIFICAÇÃO INCOMPLETA",
         "3 arquivos · 4,5 KB · 0 destinos · estado: Verificado"},
        {"VERIFIED", failing, {"/d1", "/d2"}, "ATENÇÃO: HÁ CÓPIAS COM FALHA",
         "3 arquivos · 4,5 KB · 2 destinos · estado: Verificado"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path path = build_job_pdf(
            document(job_view(c.state, 3, 3 * 1536), engine_report(c.prepared, c.rows)), dir / "r.pdf", "");
        const std::string text = page_text(path, 1);
        EXPECT_NE(text.find(c.title), std::string::npos) << c.title << "\n" << text;
        EXPECT_NE(text.find(c.detail), std::string::npos) << c.detail << "\n" << text;
    }
}

TEST(PdfReportFile, MergedAndSortedFileListReadsBack) {
    if (!have_tool("pdftotext")) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    EnvVar zone("TZ", TOKYO);
    Json stored = verified_copy(hash_of(1));
    stored["target"] = "IMG_0001_VELDAN_2.JPG";
    const Json primary = engine_report(
        {"/principal"},
        {row("b.jpg", 10, hash_of(2), {{"/principal", verified_copy(hash_of(2))}}),
         row("a.JPG", 2048, hash_of(3), {{"/principal", verified_copy(hash_of(3))}}),
         row("IMG_0001.JPG", 5 * 1048576, hash_of(1), {{"/principal", stored}}),
         row("A.jpg", 1023, "", {{"/principal", failed_copy("Erro na origem: ilegível")}}),
         row("B.JPG", 1048575, hash_of(5), {{"/principal", verified_copy(hash_of(5))}})},
        "2025-01-05T17:07:00+00:00", "2025-01-05T17:30:00+00:00");
    const Json secondary = engine_report(
        {"/copia1", "/copia2"},
        {row("IMG_0001_VELDAN_2.JPG", 5 * 1048576, hash_of(1),
             {{"/copia1", verified_copy(hash_of(1))}, {"/copia2", verified_copy(hash_of(1))}})},
        "2025-01-05T17:31:00+00:00", "2025-01-05T18:02:00+00:00");
    TempDir dir;
    const fs::path path = build_job_pdf(document(job_view("CHECK_ERROR", 5), primary, secondary), dir / "r.pdf");
    const std::string text = page_text(path, 1);

    EXPECT_NE(text.find("06/01/2025 02:07"), std::string::npos) << text;
    EXPECT_NE(text.find("06/01/2025 03:02"), std::string::npos) << text;
    EXPECT_NE(text.find("ARQUIVOS (5)"), std::string::npos) << text;
    EXPECT_EQ(text.find("IMG_0001_VELDAN_2.JPG"), std::string::npos) << text;
    const std::vector<std::string> lines = {
        "a.JPG 2,0 KB " + hash_of(3) + " 1/1",
        "A.jpg 1023 B sem hash 0/1",
        "b.jpg 10 B " + hash_of(2) + " 1/1",
        "B.JPG 1024,0 KB " + hash_of(5) + " 1/1",
        "IMG_0001.JPG 5,0 MB " + hash_of(1) + " 3/3",
    };
    // Rows in their order, with the runs of layout blanks squeezed to one.
    std::string squeezed;
    for (char c : text) {
        if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ' || squeezed.back() == '\n')) continue;
        if (c == '\n' && !squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
        squeezed.push_back(c);
    }
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = squeezed.find("\n" + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << squeezed;
        at = found + 1;
    }
}

}  // namespace
}  // namespace veldan::reports
