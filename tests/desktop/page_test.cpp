// Page assembly: the skeleton's markers, the version label and the two window variants.
#include "desktop/page.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/release.hpp"
#include "support/env_var.hpp"
#include "support/temp_dir.hpp"

namespace veldan::desktop {
namespace {

using testing::TempDir;
using testing::write_file;

PageSources sources(std::string skeleton) { return PageSources{std::move(skeleton), "a{}", "b{}", "go();", "<svg/>"}; }

constexpr const char* FULL_SKELETON =
    "<html><head><!-- INLINE_CSS --></head><body><!-- INLINE_LOGO --><p>{{APP_VERSION}}</p><!-- INLINE_JS "
    "--></body></html>";

// The page's files in a resource folder, with the contents of sources(FULL_SKELETON); the logo
// is left to each test.
void write_page_files(const TempDir& root) {
    write_file(root / "ui/index.html", FULL_SKELETON);
    write_file(root / "ui/desktop.css", "a{}");
    write_file(root / "ui/layout.css", "b{}");
    write_file(root / "ui/desktop.js", "go();");
}

TEST(PageAssembly, InlinesStylesLogoAndScriptInPlaceOfTheMarkers) {
    EXPECT_EQ(assemble_page(sources(FULL_SKELETON), "v1.2.3 (build 0007)"),
              "<html><head><style>a{}\nb{}</style></head><body><svg/><p>v1.2.3 (build 0007)</p>"
              "<script>window.__VELDAN_DESKTOP__=true;</script><script>go();</script></body></html>");
}

TEST(PageAssembly, NamesTheFirstMissingMarkerInCheckingOrder) {
    struct Case {
        const char* skeleton;
        const char* missing;
    };
    const Case cases[] = {
        {"<!-- INLINE_CSS --><!-- INLINE_JS -->", "<!-- INLINE_LOGO -->"},
        {"<body></body>", "<!-- INLINE_CSS -->"},
        {"<!-- INLINE_LOGO --><!-- INLINE_CSS -->", "<!-- INLINE_JS -->"},
        {"<!-- INLINE_JS --><!-- INLINE_LOGO -->", "<!-- INLINE_CSS -->"},
    };
    for (const auto& c : cases) {
        try {
            assemble_page(sources(c.skeleton), "x");
            ADD_FAILURE() << c.skeleton;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Recurso da interface incompleto: ") + c.missing);
        }
    }
}

TEST(PageAssembly, ReplacesEveryOccurrenceOfEachMarkerAndOfTheVersionEverywhere) {
    PageSources page = sources("<!-- INLINE_CSS --><!-- INLINE_LOGO --><!-- INLINE_LOGO --><!-- INLINE_JS -->");
    page.script = "const v = '{{APP_VERSION}}';";
    page.styles = "/* {{APP_VERSION}} */";
    const std::string text = assemble_page(page, "LABEL");
    EXPECT_EQ(text.find("{{APP_VERSION}}"), std::string::npos);
    EXPECT_NE(text.find("const v = 'LABEL';"), std::string::npos);
    EXPECT_NE(text.find("/* LABEL */"), std::string::npos);
    EXPECT_NE(text.find("<svg/><svg/>"), std::string::npos);
}

TEST(PageAssembly, ReplacementTextIsNeverSearchedAgain) {
    PageSources page = sources(FULL_SKELETON);
    page.logo = "{{APP_VERSION}}{{APP_VERSION}}";
    EXPECT_NE(assemble_page(page, "{{APP_VERSION}}!").find("{{APP_VERSION}}!{{APP_VERSION}}!"), std::string::npos);
}

TEST(PageVariants, MarkTheBodyAndTellTheSplashWhereItRuns) {
    const std::string page = assemble_page(sources(FULL_SKELETON), "x");
    const std::string splash = splash_page(page);
    const std::string workspace = workspace_page(page);
    EXPECT_NE(splash.find("<body class=\"startup-only\">"), std::string::npos);
    EXPECT_NE(splash.find("<script>window.__VELDAN_DESKTOP__=true;window.__VELDAN_SPLASH__=true;</script>"),
              std::string::npos);
    EXPECT_NE(workspace.find("<body class=\"workspace-only\">"), std::string::npos);
    EXPECT_NE(workspace.find("<script>window.__VELDAN_DESKTOP__=true;</script>"), std::string::npos);
    EXPECT_EQ(workspace.find("__VELDAN_SPLASH__"), std::string::npos);
}

TEST(PageVariants, ABodyTagWithAttributesGetsNoClassAndIsKept) {
    const std::string page =
        assemble_page(sources("<body id=\"x\"><!-- INLINE_CSS --><!-- INLINE_LOGO --><!-- INLINE_JS -->"), "x");
    EXPECT_NE(workspace_page(page).find("<body id=\"x\">"), std::string::npos);
    EXPECT_EQ(splash_page(page).find("startup-only"), std::string::npos);
}

TEST(PageFiles, AreReadFromTheResourceFolderAndAMissingOneFailsWithTheSystemText) {
    TempDir root;
    write_page_files(root);
    try {
        load_embedded_page(root.path(), "x");
        ADD_FAILURE() << "no logo file";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("veldan-symbol.svg"), std::string::npos) << error.what();
    }
    write_file(root / "assets/veldan-symbol.svg", "<svg/>");
    EXPECT_EQ(load_embedded_page(root.path(), "L"), assemble_page(sources(FULL_SKELETON), "L"));
}

TEST(PageFiles, TheVersionLabelComesFromTheResourceFoldersReleaseRecord) {
    TempDir root;
    write_page_files(root);
    write_file(root / "assets/veldan-symbol.svg", "");
    const testing::EnvVar resources("VELDAN_RESOURCES", root.path().string());
    EXPECT_NE(load_embedded_page().find("<p>Em validação · versão pendente</p>"), std::string::npos);
    write_file(root / "release.json", R"({"version": "0.11.2", "build": 7})");
    EXPECT_NE(load_embedded_page().find("<p>v0.11.2 (build 0007)</p>"), std::string::npos);
    write_file(root / "release.json", R"({"version": "0.11.2"})");
    EXPECT_THROW(load_embedded_page(), core::ReleaseFileError);
}

// The page shipped with the program must assemble, and both windows must find their class.
TEST(ShippedPage, AssemblesWithBothVariants) {
    const std::string page = load_embedded_page(core::resource_folder(), "LABEL");
    EXPECT_EQ(page.find("{{APP_VERSION}}"), std::string::npos);
    EXPECT_NE(page.find("LABEL"), std::string::npos);
    EXPECT_NE(splash_page(page).find("<body class=\"startup-only\">"), std::string::npos);
    EXPECT_NE(workspace_page(page).find("<body class=\"workspace-only\">"), std::string::npos);
}

}  // namespace
}  // namespace veldan::desktop
