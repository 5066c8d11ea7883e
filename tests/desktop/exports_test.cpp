// Exporting a job's report where the operator chooses: JSON in its exact layout, and the PDF.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/desktop_api.hpp"
#include "fake_windows.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
namespace fs = std::filesystem;

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(temp_ / "card/Ação.JPG", "bytes");
        fs::create_directories(temp_ / "primary");
        api.attach(&windows);
        const Json spec{{"source", (temp_ / "card").string()},
                        {"primary", (temp_ / "primary").string()},
                        {"folder", "Formatura Conceição"},
                        {"client", "João Câmara"}};
        id = api.call("queue", Json::array({spec}))["data"]["job_id"];
    }

    testing::TempDir temp_;
    workflow::WorkflowManager manager{temp_ / "data", false};
    DesktopAPI api{manager};
    FakeWindows windows;
    std::string id;
};

TEST_F(Export, JobIsWrittenIndentedWithCrLfAndAccentsAsThemselves) {
    const fs::path target = temp_ / "saida.json";
    testing::write_file(target, std::string(100000, 'x'));
    windows.answer = {target.string()};
    EXPECT_EQ(api.call("export_job", Json::array({id})), Json({{"ok", true}, {"data", {{"path", target.string()}}}}));
    EXPECT_EQ(windows.proposed_name, "VELDAN_" + id + ".json");
    EXPECT_EQ(windows.offered_type.label, "Relatório JSON (*.json)");
    EXPECT_EQ(windows.offered_type.pattern, "*.json");

    const std::string text = testing::read_file(target);
    EXPECT_EQ(text.rfind("{\r\n  \"job\": {\r\n    \"id\": \"" + id + "\",\r\n", 0), 0) << text.substr(0, 80);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"client\": \"João Câmara\""), std::string::npos);
    EXPECT_NE(text.find("Formatura Conceição"), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        ASSERT_EQ(text[at - 1], '\r') << "bare line feed at " << at;
    }
    EXPECT_EQ(Json::parse(text), manager.report(id));
}

TEST_F(Export, CancelledWritesNothing) {
    for (const char* call : {"export_job", "export_pdf"}) {
        EXPECT_EQ(api.call(call, Json::array({id})), Json({{"ok", true}, {"data", {{"cancelled", true}}}})) << call;
    }
    EXPECT_EQ(testing::list_tree(temp_.path() / "card"), std::vector<std::string>{"Ação.JPG"});
}

TEST_F(Export, AnUnwritablePathFailsWithTheSystemText) {
    windows.answer = {(temp_ / "missing/folder/out.json").string()};
    const Json answer = api.call("export_job", Json::array({id}));
    ASSERT_FALSE(answer["ok"].get<bool>());
    EXPECT_NE(answer["error"].get<std::string>().find("No such file or directory"), std::string::npos) << answer;
}

TEST_F(Export, PdfIsBuiltWhereTheOperatorChose) {
    const fs::path target = temp_ / "cliente.pdf";
    windows.answer = {target.string()};
    EXPECT_EQ(api.call("export_pdf", Json::array({id})), Json({{"ok", true}, {"data", {{"path", target.string()}}}}));
    EXPECT_EQ(windows.proposed_name, "VELDAN_RELATORIO_" + id + ".pdf");
    EXPECT_EQ(windows.offered_type.label, "Relatório PDF (*.pdf)");
    EXPECT_EQ(testing::read_file(target).rfind("%PDF-", 0), 0);
    // Only the chosen file: no copy goes to the backup folders.
    EXPECT_FALSE(fs::exists(temp_ / ("primary/Formatura Conceição/VELDAN_RELATORIO_" + id + ".pdf")));
}

}  // namespace
}  // namespace veldan::desktop
