#pragma once
// The workspace of the real application, driven through WebDriver as an operator uses it:
// the fixture that starts it and the small things every scenario needs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "workspace_session.hpp"

namespace veldan::desktop {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::WorkspaceSession;



inline constexpr const char* MANIFEST = "VELDAN_REPORT.json";
// Big enough that the copy is still running seconds after it began, on a fast disk too.
inline constexpr std::size_t LARGE_MIB = 384;
// What the system says, in the operator's language, of a folder that is not there.
inline constexpr const char* MISSING_FOLDER = "Arquivo ou diretório inexistente";
inline constexpr const char* RUNNING_STATES = "['INGESTING', 'DIRECT_COPY', 'DISTRIBUTING', 'FINAL_CHECK']";

inline std::string photo_bytes() {
    std::string photo(6 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 131) % 251);
    return photo;
}

// Real data, not holes: the copy has to read and write every byte, which gives an operator
// the seconds it takes to pause and cancel.
inline void write_large(const fs::path& file, std::size_t mebibytes) {
    fs::create_directories(file.parent_path());
    std::string block(1024 * 1024, '\0');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < mebibytes; ++n) {
        for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>((i / 64 + n * 7) % 256);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

inline std::string pdf_name(const std::string& job) { return "VELDAN_RELATORIO_" + job + ".pdf"; }

// Files an interrupted copy could leave behind.
inline std::vector<std::string> partial_files(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : testing::list_tree(root)) {
        if (entry.find(".veldan-partial") != std::string::npos || entry.ends_with(".part") ||
            entry.ends_with(".tmp")) {
            found.push_back(entry);
        }
    }
    return found;
}

class WorkspaceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::make_unique<WorkspaceSession>(temp / "local");
        if (!session_->skip_reason().empty()) GTEST_SKIP() << session_->skip_reason();
    }

    WorkspaceSession& page() { return *session_; }
    testing::WebDriver& driver() { return session_->driver(); }

    // Records every state the page's job cards go through, as the operator saw them.
    void watch_states() {
        driver().script(
            "window.__seen = {}; new MutationObserver(() => document.querySelectorAll('.job').forEach((c) => {"
            "  const seen = window.__seen[c.dataset.id] || (window.__seen[c.dataset.id] = []);"
            "  if (seen[seen.length - 1] !== c.dataset.state) seen.push(c.dataset.state); }))"
            ".observe(document.getElementById('jobs'), {childList: true, subtree: true}); return true;");
    }
    core::Json seen_states(const std::string& job) {
        return driver().script("return window.__seen[arguments[0]] || [];", core::Json::array({job}));
    }

    // Adds one more destination row and types `path` into it.
    void add_destination(const fs::path& path) {
        driver().click("#add-destination");
        driver().type("#destinations .destination:last-child input", path.string());
    }

    // Queues what the form holds and returns the job the page then shows.
    std::string enqueue() {
        driver().click("#enqueue");
        const bool settled = driver().wait_until(
            "return !document.getElementById('enqueue').disabled && (!document.getElementById('detail').hidden || "
            "document.querySelector('#form-message.error, #form-message.refusal') !== null)",
            30s);
        if (!settled || !page().visible_text("detail").size()) {
            throw std::runtime_error("not queued: " + page().visible_text("form-message"));
        }
        return page().shown_job();
    }

    // Presses a control of the job shown once it is lit, as an operator would: a job's controls
    // are set when its detail arrives, and a press on a dimmed button does nothing.
    void control(const std::string& name) {
        const std::string button = "#detail-controls [data-control=" + name + "]";
        if (!driver().wait_until("return !document.querySelector('" + button + "').disabled", 60s)) {
            throw std::runtime_error(button + ": never enabled; jobs: " + page().visible_text("jobs"));
        }
        driver().click(button);
    }

    // A verdict line as the operator sees it: its text and the colour it is drawn in.
    struct Shown {
        std::string text;
        std::string colour;
    };
    Shown shown(const std::string& css) {
        const core::Json seen = driver().script(
            "const e = document.querySelector(arguments[0]);"
            "return e ? [e.textContent, getComputedStyle(e).color] : ['', ''];",
            core::Json::array({css}));
        return {seen[0], seen[1]};
    }
    // Waits until the detail's verdict on the card begins with `text`.
    bool wait_for_verdict(const std::string& text, std::chrono::milliseconds timeout) {
        return driver().wait_until("const e = document.querySelector('#detail-summary .verdict-card');"
                                   "return !!e && e.textContent.startsWith(" + core::Json(text).dump() + ");",
                                   timeout);
    }
    // The situation each copy of the detail's table shows, in the table's order.
    core::Json copy_rows() {
        return driver().script(
            "return Array.from(document.querySelectorAll('#detail-body table.copies tbody tr')).map((r) =>"
            " [r.dataset.folder, r.querySelector('td:last-child').textContent]);");
    }

    // Colours of the verdict: may come out and be reused, may come out but not be reused yet,
    // must stay in for now, must stay in after a failure.
    static constexpr const char* GREEN = "rgb(133, 230, 188)";
    static constexpr const char* BLUE = "rgb(79, 174, 255)";
    static constexpr const char* AMBER = "rgb(255, 211, 122)";
    static constexpr const char* RED = "rgb(255, 151, 151)";

    testing::TempDir temp;
    std::unique_ptr<WorkspaceSession> session_;
};

}  // namespace veldan::desktop
