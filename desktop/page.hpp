#pragma once
// The page both windows show, assembled into one self-contained HTML text: the skeleton with
// its style sheets, logo and script inlined, so that the windows load no file and no address
// of their own.
#include <filesystem>
#include <string>
#include <string_view>

namespace veldan::desktop {

inline constexpr std::string_view CSS_MARKER = "<!-- INLINE_CSS -->";
inline constexpr std::string_view LOGO_MARKER = "<!-- INLINE_LOGO -->";
inline constexpr std::string_view JS_MARKER = "<!-- INLINE_JS -->";
inline constexpr std::string_view VERSION_PLACEHOLDER = "{{APP_VERSION}}";
// Tells the page script it runs inside the desktop program.
inline constexpr std::string_view DESKTOP_FLAG_SCRIPT = "<script>window.__VELDAN_DESKTOP__=true;</script>";
inline constexpr std::string_view INCOMPLETE_PAGE_MESSAGE = "Recurso da interface incompleto: ";

// The page files as read from the resource folder.
struct PageSources {
    std::string skeleton;  // ui/index.html
    std::string styles;    // ui/desktop.css
    std::string layout;    // ui/layout.css
    std::string script;    // ui/desktop.js
    std::string logo;      // assets/veldan-symbol.svg
};

// Reads the five page files below `resource_root`; a missing or unreadable one fails with the
// system's text.
PageSources read_page_sources(const std::filesystem::path& resource_root);

// Inlines everything into the skeleton and fills in the version label. Fails with
// INCOMPLETE_PAGE_MESSAGE and the first marker (in page order) the skeleton lacks.
std::string assemble_page(const PageSources& sources, std::string_view version_label);

std::string load_embedded_page(const std::filesystem::path& resource_root, std::string_view version_label);
// From the running program's resource folder, with its release's version label.
std::string load_embedded_page();

// The two windows' variants: the body tag carries the window's class, and the splash also
// learns that it is the splash.
std::string splash_page(const std::string& page);
std::string workspace_page(const std::string& page);

// Every occurrence of `from` replaced by `to`; text inserted is never searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace veldan::desktop
