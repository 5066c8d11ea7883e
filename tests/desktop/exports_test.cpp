// Exporting a job's report where the operator chooses: JSON in its exact layout, and the PDF.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "desktop/desktop_api.hpp"
#include "fake_windows.hpp"
#include "support/mounts.hpp"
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

    // The error text of an export to `target`, or "" when it was written.
    std::string refusal(const char* call, const fs::path& target) {
        windows.answer = {target.string()};
        const Json answer = api.call(call, Json::array({id}));
        return answer["ok"].get<bool>() ? "" : answer["error"].get<std::string>();
    }
};

const char* const EXPORTS[] = {"export_job", "export_pdf"};

TEST_F(Export, JobIsWrittenIndentedWithCrLfAndAccentsAsThemselves) {
    const fs::path target = temp_ / "saida.json";
    testing::write_file(target, std::string(100000, 'x'));
    windows.answer = {target.string()};
    EXPECT_EQ(api.call("export_job", Json::array({id})), Json({{"ok", true}, {"data", {{"path", target.string()}}}}));
    // Named after the event, offered in the job's backup folder; with that gone, in the documents.
    EXPECT_EQ(windows.proposed_name, "Formatura Conceição - relatório VELDAN " + id + ".json");
    EXPECT_EQ(windows.proposed_folder, (temp_ / "primary/Formatura Conceição").string());
    fs::remove_all(temp_ / "primary/Formatura Conceição");
    windows.answer = {};
    api.call("export_job", Json::array({id}));
    EXPECT_EQ(windows.proposed_folder, "");
    windows.answer = {target.string()};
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

TEST_F(Export, AMissingFolderFailsWithTheSystemTextAndIsNotCreated) {
    for (const char* call : EXPORTS) {
        EXPECT_NE(refusal(call, temp_ / "missing/folder/out").find("No such file or directory"), std::string::npos)
            << call;
        EXPECT_FALSE(fs::exists(temp_ / "missing")) << call;
    }
}

// The card is never written: not over one of its files, not beside them, not through another
// path to the same folder.
TEST_F(Export, NothingIsSavedInsideAJobsSource) {
    const auto refused_in = [&](const fs::path& card) {
        for (const char* call : EXPORTS) {
            for (const fs::path& target : {card / "Ação.JPG", card / "relatorio.json"}) {
                EXPECT_EQ(refusal(call, target), "Não é permitido salvar na origem de um trabalho: " + target.string())
                    << call;
            }
        }
        EXPECT_EQ(testing::list_tree(temp_ / "card"), std::vector<std::string>{"Ação.JPG"});
        EXPECT_EQ(testing::read_file(temp_ / "card/Ação.JPG"), "bytes");
    };
    refused_in(temp_ / "card");

    testing::BindMount second(temp_ / "card");
    if (!second.skip_reason().empty()) GTEST_SKIP() << second.skip_reason();
    refused_in(second.path());
}

// Only a regular file is replaced, and the name itself is replaced: a link there is not followed,
// and whatever sits there is left as it was.
TEST_F(Export, OnlyARegularFileIsReplaced) {
    testing::write_file(temp_ / "outro/precioso.txt", "guardado");
    fs::create_directory_symlink(temp_ / "outro", temp_ / "link-pasta");
    fs::create_symlink(temp_ / "outro/precioso.txt", temp_ / "link.json");
    fs::create_symlink(temp_ / "card/Ação.JPG", temp_ / "link-cartao.pdf");
    fs::create_symlink(temp_ / "ninguem", temp_ / "link-solto.json");
    fs::create_directory(temp_ / "pasta.json");
    ASSERT_EQ(::mkfifo((temp_ / "fila.json").c_str(), 0600), 0);
    const std::set<std::string> before = {"card", "data", "fila.json", "link-cartao.pdf", "link-pasta", "link-solto.json",
                                          "link.json", "outro", "pasta.json", "primary"};

    struct Case {
        std::string name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"link.json", "O local escolhido é um link simbólico; escolha outro nome: "},
        {"link-cartao.pdf", "O local escolhido é um link simbólico; escolha outro nome: "},
        {"link-solto.json", "O local escolhido é um link simbólico; escolha outro nome: "},
        {"link-pasta", "O local escolhido é um link simbólico; escolha outro nome: "},
        {"pasta.json", "O local escolhido não é um arquivo comum; escolha outro nome: "},
        {"fila.json", "O local escolhido não é um arquivo comum; escolha outro nome: "},
    };
    for (const char* call : EXPORTS) {
        for (const Case& c : cases) {
            const fs::path target = temp_ / c.name;
            EXPECT_EQ(refusal(call, target), c.message + target.string()) << call << " " << c.name;
        }
    }
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(temp_.path())) after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(testing::read_file(temp_ / "outro/precioso.txt"), "guardado");
    EXPECT_EQ(testing::read_file(temp_ / "card/Ação.JPG"), "bytes");
    EXPECT_FALSE(fs::exists(temp_ / "ninguem"));
    EXPECT_TRUE(fs::is_empty(temp_ / "pasta.json"));
    EXPECT_EQ(fs::status(temp_ / "fila.json").type(), fs::file_type::fifo);
}

// The file is written under a name of its own and then moved into place: a file that happens to
// carry the target's name plus ".tmp" is somebody else's and stays as it was.
TEST_F(Export, AFileNamedLikeATemporaryCopyIsLeftAlone) {
    for (const std::string name : {"saida.json", "cliente.pdf"}) {
        testing::write_file(temp_ / "pasta" / (name + ".tmp"), "alheio");
    }
    EXPECT_EQ(refusal("export_job", temp_ / "pasta/saida.json"), "");
    EXPECT_EQ(refusal("export_pdf", temp_ / "pasta/cliente.pdf"), "");
    EXPECT_EQ(testing::list_tree(temp_ / "pasta"),
              (std::vector<std::string>{"cliente.pdf", "cliente.pdf.tmp", "saida.json", "saida.json.tmp"}));
    EXPECT_EQ(testing::read_file(temp_ / "pasta/saida.json.tmp"), "alheio");
    EXPECT_EQ(testing::read_file(temp_ / "pasta/cliente.pdf.tmp"), "alheio");
    EXPECT_EQ(testing::read_file(temp_ / "pasta/cliente.pdf").rfind("%PDF-", 0), 0);
}

TEST_F(Export, PdfIsBuiltWhereTheOperatorChose) {
    const fs::path target = temp_ / "cliente.pdf";
    windows.answer = {target.string()};
    EXPECT_EQ(api.call("export_pdf", Json::array({id})), Json({{"ok", true}, {"data", {{"path", target.string()}}}}));
    EXPECT_EQ(windows.proposed_name, "Formatura Conceição - relatório VELDAN " + id + ".pdf");
    EXPECT_EQ(windows.proposed_folder, (temp_ / "primary/Formatura Conceição").string());
    EXPECT_EQ(windows.offered_type.label, "Relatório PDF (*.pdf)");
    EXPECT_EQ(testing::read_file(target).rfind("%PDF-", 0), 0);
    // Only the chosen file: no copy goes to the backup folders.
    EXPECT_FALSE(fs::exists(temp_ / ("primary/Formatura Conceição/VELDAN_RELATORIO_" + id + ".pdf")));
}

}  // namespace
}  // namespace veldan::desktop
