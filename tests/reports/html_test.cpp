#include "reports/html.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace veldan::reports {
namespace {

using core::Json;

Json finished_report() {
    return Json{{"app", "VELDAN Zud Iriza"},
                {"job_id", "0123456789ab"},
                {"started_at", "2024-05-01T12:00:00+00:00"},
                {"finished_at", "2024-05-01T12:05:00+00:00"},
                {"state", "CONCLUÍDO COM FALHAS"},
                {"source", "/media/card"},
                {"folder_name", "Casamento"},
                {"files",
                 {{{"relative", "DCIM/<b>'quote'.JPG"},
                   {"size", 10},
                   {"sha256", "ab"},
                   {"destinations",
                    {{"/backup/A", {{"status", "copiado / SHA-256 conferido"}, {"error", ""}, {"elapsed_ms", 7}}},
                     {"/backup/B", {{"status", "ERRO"}, {"error", "Erro na origem: x & y"}}}}}}}},
                {"total_files", 1},
                {"summary", {{"verified_copies", 1}, {"failed_copies", 1}}}};
}

TEST(HtmlReport, RowsCarryClassEscapedValuesAndEmptyCellsForMissingValues) {
    const std::string page = render_html(finished_report());
    EXPECT_NE(page.find("<tbody><tr class='ok'><td>DCIM/&lt;b&gt;&#x27;quote&#x27;.JPG</td><td>10</td><td>ab</td>"
                        "<td>/backup/A</td><td>copiado / SHA-256 conferido</td><td>7</td><td></td></tr>"
                        "<tr class='bad'><td>DCIM/&lt;b&gt;&#x27;quote&#x27;.JPG</td><td>10</td><td>ab</td>"
                        "<td>/backup/B</td><td>ERRO</td><td></td><td>Erro na origem: x &amp; y</td></tr></tbody>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<b>Período:</b> 2024-05-01T12:00:00+00:00 \u2014 2024-05-01T12:05:00+00:00</p>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<h2>CONCLUÍDO COM FALHAS</h2>"), std::string::npos);
}

TEST(HtmlReport, FailedRunWithoutFilesOrSummaryShowsZeros) {
    const Json report{{"state", "FALHA / INCOMPLETO"}, {"finished_at", nullptr}, {"summary", Json::object()},
                      {"files", Json::array()}};
    const std::string page = render_html(report);
    EXPECT_NE(page.find("<div class='kpi'><b>0</b>arquivos na origem</div>\n"
                        "<div class='kpi'><b>0</b>cópias verificadas</div>\n"
                        "<div class='kpi'><b>0</b>falhas registradas</div></div>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<tbody></tbody>"), std::string::npos);
    EXPECT_NE(page.find("<b>Período:</b>  \u2014 </p>"), std::string::npos);
}

TEST(HtmlReport, PageIsSelfContainedAndStartsWithTheFixedHead) {
    const std::string page = render_html(finished_report());
    EXPECT_EQ(page.rfind("<!doctype html><html lang='pt-BR'><head><meta charset='utf-8'>\n"
                         "<meta name='viewport' content='width=device-width,initial-scale=1'>"
                         "<title>VELDAN Zud Iriza | Relatório</title>\n<style>\n",
                         0),
              0u);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</main></body></html>\n"));
}

TEST(HtmlReport, EscapesEveryMarkupCharacter) {
    EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
}

TEST(HtmlReport, WriteReplacesThePageAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const auto path = dir / "r.html";
    testing::write_file(path, "old");
    write_html(path, finished_report());
    EXPECT_EQ(testing::read_file(path), render_html(finished_report()));
    EXPECT_EQ(testing::list_tree(dir.path()), std::vector<std::string>{"r.html"});
}

TEST(HtmlReport, WriteIntoAMissingFolderFailsAndLeavesNothing) {
    testing::TempDir dir;
    EXPECT_THROW(write_html(dir / "missing" / "r.html", finished_report()), std::system_error);
    EXPECT_TRUE(testing::list_tree(dir.path()).empty());
}

}  // namespace
}  // namespace veldan::reports
