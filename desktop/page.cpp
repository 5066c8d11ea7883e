#include "desktop/page.hpp"

#include <stdexcept>

#include "core/fs.hpp"
#include "core/release.hpp"

namespace veldan::desktop {

namespace {

constexpr std::string_view BODY_TAG = "<body>";
constexpr std::string_view SPLASH_FLAG_SCRIPT =
    "<script>window.__VELDAN_DESKTOP__=true;window.__VELDAN_SPLASH__=true;</script>";

}  // namespace

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

PageSources read_page_sources(const std::filesystem::path& resource_root) {
    const auto read = [&](const char* relative) { return core::fs::read_text(resource_root / relative); };
    return PageSources{read("ui/index.html"), read("ui/desktop.css"), read("ui/layout.css"), read("ui/desktop.js"),
                       read("assets/veldan-symbol.svg")};
}

std::string assemble_page(const PageSources& sources, std::string_view version_label) {
    for (const auto marker : {CSS_MARKER, LOGO_MARKER, JS_MARKER}) {
        if (sources.skeleton.find(marker) == std::string::npos) {
            throw std::runtime_error(std::string(INCOMPLETE_PAGE_MESSAGE) + std::string(marker));
        }
    }
    const std::string style = "<style>" + sources.styles + "\n" + sources.layout + "</style>";
    const std::string script = std::string(DESKTOP_FLAG_SCRIPT) + "<script>" + sources.script + "</script>";
    std::string page = replace_all(sources.skeleton, CSS_MARKER, style);
    page = replace_all(std::move(page), LOGO_MARKER, sources.logo);
    page = replace_all(std::move(page), JS_MARKER, script);
    return replace_all(std::move(page), VERSION_PLACEHOLDER, version_label);
}

std::string load_embedded_page(const std::filesystem::path& resource_root, std::string_view version_label) {
    return assemble_page(read_page_sources(resource_root), version_label);
}

std::string load_embedded_page() { return load_embedded_page(core::resource_folder(), core::version_label()); }

std::string splash_page(const std::string& page) {
    std::string variant = replace_all(page, BODY_TAG, "<body class=\"startup-only\">");
    return replace_all(std::move(variant), DESKTOP_FLAG_SCRIPT, SPLASH_FLAG_SCRIPT);
}

std::string workspace_page(const std::string& page) {
    return replace_all(page, BODY_TAG, "<body class=\"workspace-only\">");
}

}  // namespace veldan::desktop
