#pragma once
// A private X server (Xvfb) for tests of the windows, and what a user would see on it: the
// top-level windows with their titles, and a screenshot.
#include <filesystem>
#include <string>
#include <vector>

namespace veldan::testing {

struct XWindow {
    std::string title;
    bool mapped = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // WM_CLASS as "instance.class", which a menu entry's StartupWMClass names.
    std::string wm_class;
    // The window carries a picture for docks and task switchers (_NET_WM_ICON).
    bool has_icon = false;
};

class XDisplay {
public:
    // Starts Xvfb with one screen of `width` × `height`; available() is false when it cannot.
    XDisplay(int width, int height);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool available() const { return !name_.empty(); }
    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

    std::vector<XWindow> top_windows() const;
    // Saves the whole screen as PNG; returns the number of distinct colours in it.
    std::size_t screenshot(const std::filesystem::path& png) const;

private:
    int server_ = -1;
    std::string name_;
};

}  // namespace veldan::testing
