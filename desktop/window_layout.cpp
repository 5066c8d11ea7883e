#include "desktop/window_layout.hpp"

#include <algorithm>

namespace veldan::desktop {

namespace {

constexpr int SPLASH_WIDTH = 820;
constexpr int SPLASH_HEIGHT = 532;

int half_down(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

Rect centred(const Rect& screen, int width, int height) {
    return {screen.x + half_down(screen.width - width), screen.y + half_down(screen.height - height), width, height};
}

}  // namespace

WindowLayout window_layout(const Rect& screen) {
    const int width = std::min(1440, screen.width - 40);
    const int height = std::min(900, screen.height - 80);
    return {centred(screen, SPLASH_WIDTH, SPLASH_HEIGHT), centred(screen, width, height), std::min(850, width),
            std::min(560, height)};
}

}  // namespace veldan::desktop
