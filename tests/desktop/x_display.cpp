#include "x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace veldan::testing {

namespace {

using DisplayHandle = std::unique_ptr<Display, int (*)(Display*)>;

// A window can go away between listing it and reading it. Xlib's own handler would end the
// whole test process on that BadWindow; the failed call's status is enough here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

DisplayHandle open_display(const std::string& name) {
    XSetErrorHandler(ignore_x_errors);
    DisplayHandle display(XOpenDisplay(name.c_str()), XCloseDisplay);
    if (!display) throw std::runtime_error("cannot open " + name);
    return display;
}

std::string window_title(Display* display, Window window) {
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return title;
}

std::string window_class(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return {};
    std::string both = std::string(hint.res_name != nullptr ? hint.res_name : "") + "." +
                       (hint.res_class != nullptr ? hint.res_class : "");
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return both;
}

bool has_icon(Display* display, Window window) {
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Width, height and at least one pixel.
    const bool found = XGetWindowProperty(display, window, icon, 0, 3, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &data) == Success &&
                       count == 3;
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace

XDisplay::XDisplay(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The server must neither outlive a test process that dies nor hold its output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        const std::string fd = std::to_string(fds[1]);
        // -noreset: without it the server restarts whenever its last client leaves, and
        // refuses connections while it does.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    server_ = pid;
    // Xvfb writes the display number it took once it accepts connections.
    // It writes the number and its newline separately and dies when the second write finds
    // the pipe closed: read up to the newline before closing.
    pollfd ready{fds[0], POLLIN, 0};
    std::string number;
    char part[16];
    while (pid > 0 && number.find('\n') == std::string::npos && poll(&ready, 1, 20000) == 1) {
        const ssize_t n = read(fds[0], part, sizeof part);
        if (n <= 0) break;
        number.append(part, static_cast<std::size_t>(n));
    }
    if (const auto end = number.find('\n'); end != std::string::npos && end > 0) name_ = ":" + number.substr(0, end);
    close(fds[0]);
    // The number can come a moment before connections are taken; wait until one is.
    for (int attempt = 0; !name_.empty() && attempt < 100; ++attempt) {
        if (Display* display = XOpenDisplay(name_.c_str())) {
            XCloseDisplay(display);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    name_.clear();
}

XDisplay::~XDisplay() {
    if (server_ > 0) {
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
}

std::vector<XWindow> XDisplay::top_windows() const {
    auto display = open_display(name_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<XWindow> windows;
    if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children, &count)) return windows;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display.get(), children[i], &attributes)) continue;
        windows.push_back({window_title(display.get(), children[i]), attributes.map_state == IsViewable, attributes.x,
                           attributes.y, attributes.width, attributes.height,
                           window_class(display.get(), children[i]), has_icon(display.get(), children[i])});
    }
    if (children != nullptr) XFree(children);
    return windows;
}

std::size_t XDisplay::screenshot(const std::filesystem::path& png) const {
    auto display = open_display(name_);
    const Window root = DefaultRootWindow(display.get());
    XWindowAttributes attributes{};
    XGetWindowAttributes(display.get(), root, &attributes);
    XImage* image = XGetImage(display.get(), root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("XGetImage failed");
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::unordered_set<unsigned long> colours;
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            colours.insert(pixel);
            guchar* out = pixels + y * stride + x * 3;
            out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<guchar>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    std::filesystem::create_directories(png.parent_path());
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        const std::string message = error != nullptr ? error->message : "gdk_pixbuf_save failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    return colours.size();
}

}  // namespace veldan::testing
