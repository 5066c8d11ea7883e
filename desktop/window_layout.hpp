#pragma once
// Where the two windows go on the first screen: the splash at a fixed size, the workspace as
// large as the screen allows up to 1440 × 900, both centred.
#include <string_view>

namespace veldan::desktop {

inline constexpr std::string_view SPLASH_TITLE = "VELDAN — Inicializando";
// A later start finds the running workspace by this title.
inline constexpr std::string_view WINDOW_TITLE = "VELDAN Zud Iriza — Cópia • Backup • Verificação";
inline constexpr std::string_view SPLASH_BACKGROUND = "#080808";
inline constexpr std::string_view WORKSPACE_BACKGROUND = "#000000";

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

struct WindowLayout {
    Rect splash;
    Rect workspace;
    int min_width = 0;
    int min_height = 0;
    bool operator==(const WindowLayout&) const = default;
};

// Halvings round towards negative infinity, so a screen smaller than a window gives a
// negative offset.
WindowLayout window_layout(const Rect& screen);

}  // namespace veldan::desktop
