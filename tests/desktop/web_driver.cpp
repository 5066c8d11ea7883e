#include "web_driver.hpp"

#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace veldan::testing {

namespace {

using core::Json;

// The W3C key under which an element reference travels.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

WebDriver::WebDriver(const std::map<std::string, std::string>& env) {
    const int port = free_port();
    if (port == 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        const std::string option = "--port=" + std::to_string(port);
        execlp("WebKitWebDriver", "WebKitWebDriver", option.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    port_ = port;
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            request("GET", "/status");
            return;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    port_ = 0;
}

WebDriver::~WebDriver() {
    end_session();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Json WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init");
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string payload = body.is_null() ? std::string() : body.dump();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error(std::string("WebDriver: ") + curl_easy_strerror(result));
    Json parsed = Json::parse(answer);
    const Json value = parsed.value("value", Json());
    if (value.is_object() && value.contains("error")) {
        throw std::runtime_error("WebDriver " + path + ": " + value["error"].get<std::string>() + " " +
                                 value.value("message", ""));
    }
    return value;
}

void WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
    const Json capabilities{
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    session_ = request("POST", "/session", capabilities)["sessionId"];
}

void WebDriver::end_session() {
    if (session_.empty()) return;
    const std::string session = std::exchange(session_, "");
    try {
        request("DELETE", "/session/" + session);
    } catch (const std::exception&) {
        // Closing the application takes its window along, which the driver then reports as
        // missing; the session is over all the same.
    }
}

std::string WebDriver::find(const std::string& css) {
    const Json found =
        request("POST", "/session/" + session_ + "/element", Json{{"using", "css selector"}, {"value", css}});
    return found[ELEMENT_KEY];
}

void WebDriver::type(const std::string& css, const std::string& text) {
    request("POST", "/session/" + session_ + "/element/" + find(css) + "/value", Json{{"text", text}});
}

void WebDriver::clear(const std::string& css) {
    request("POST", "/session/" + session_ + "/element/" + find(css) + "/clear", Json::object());
}

void WebDriver::click(const std::string& css) {
    // The page draws its job list again as the jobs move on: an element it replaced between
    // being found and being clicked is found again, as a pointer lands on the one shown now.
    constexpr int REPLACED_TIMES = 5;
    for (int replaced = 0;; ++replaced) {
        try {
            request("POST", "/session/" + session_ + "/element/" + find(css) + "/click", Json::object());
            return;
        } catch (const std::exception& error) {
            const std::string what = error.what();
            if (what.find("stale element reference") != std::string::npos && replaced < REPLACED_TIMES) continue;
            if (what.find("element not interactable") == std::string::npos &&
                what.find("element click intercepted") == std::string::npos) {
                throw std::runtime_error(css + ": " + error.what());
            }
            break;
        }
    }
    // WebKitGTK's driver takes the window's offset on the screen off the height it believes
    // visible, so it refuses buttons at the bottom of a scrolled panel that are in plain
    // sight, and it scrolls an element to the very bottom, under the form's sticky actions,
    // where the page's own scrolling stops above them. Click those from the page, but only
    // when the element is enabled and on top at its centre, as a pointer would find it.
    const Json clicked = script(
        "const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'nearest'});"
        "const r = e.getBoundingClientRect();"
        "const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
        "if (e.disabled || !e.contains(hit)) return false; e.click(); return true;",
        Json::array({css}));
    if (clicked != Json(true)) throw std::runtime_error(css + ": not visible to click");
}

void WebDriver::press(const std::string& keys) {
    Json actions = Json::array();
    for (std::size_t i = 0; i < keys.size();) {
        // One key is one UTF-8 character.
        const auto lead = static_cast<unsigned char>(keys[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string key = keys.substr(i, length);
        actions.push_back(Json{{"type", "keyDown"}, {"value", key}});
        actions.push_back(Json{{"type", "keyUp"}, {"value", key}});
        i += length;
    }
    request("POST", "/session/" + session_ + "/actions",
            Json{{"actions", Json::array({Json{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
}

void WebDriver::resize(int width, int height) {
    request("POST", "/session/" + session_ + "/window/rect", Json{{"width", width}, {"height", height}});
}

Json WebDriver::script(const std::string& body, const Json& args) {
    return request("POST", "/session/" + session_ + "/execute/sync", Json{{"script", body}, {"args", args}});
}

void WebDriver::screenshot(const std::filesystem::path& png) {
    // The page paints on its own schedule, late on a busy machine: wait for two frames first.
    request("POST", "/session/" + session_ + "/execute/async",
            Json{{"script",
                  "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => "
                  "setTimeout(done, 500)));"},
                 {"args", Json::array()}});
    const std::string encoded = request("GET", "/session/" + session_ + "/screenshot");
    gsize length = 0;
    guchar* bytes = g_base64_decode(encoded.c_str(), &length);
    std::filesystem::create_directories(png.parent_path());
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    g_free(bytes);
}

bool WebDriver::wait_until(const std::string& body, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (script(body) == Json(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace veldan::testing
