// Window sizes and places on the first screen.
#include "desktop/window_layout.hpp"

#include <gtest/gtest.h>

namespace veldan::desktop {
namespace {

TEST(WindowLayout, FitsAndCentresBothWindowsOnTheScreen) {
    struct Case {
        Rect screen;
        WindowLayout expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, {{550, 274, 820, 532}, {240, 90, 1440, 900}, 850, 560}},
        {{0, 0, 1280, 720}, {{230, 94, 820, 532}, {20, 40, 1240, 640}, 850, 560}},
        // Smaller than the minimum: the minimum follows the window, the splash overflows.
        {{0, 0, 800, 600}, {{-10, 34, 820, 532}, {20, 40, 760, 520}, 760, 520}},
        // A screen whose origin is not the corner of the desktop.
        {{1920, 0, 1280, 720}, {{2150, 94, 820, 532}, {1940, 40, 1240, 640}, 850, 560}},
        // Odd negative leftovers round down.
        {{0, 0, 819, 531}, {{-1, -1, 820, 532}, {20, 40, 779, 451}, 779, 451}},
    };
    for (const auto& c : cases) {
        const WindowLayout layout = window_layout(c.screen);
        EXPECT_EQ(layout.splash, c.expected.splash) << c.screen.width << "x" << c.screen.height;
        EXPECT_EQ(layout.workspace, c.expected.workspace) << c.screen.width << "x" << c.screen.height;
        EXPECT_EQ(layout.min_width, c.expected.min_width);
        EXPECT_EQ(layout.min_height, c.expected.min_height);
    }
}

}  // namespace
}  // namespace veldan::desktop
