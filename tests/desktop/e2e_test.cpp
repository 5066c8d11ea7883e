// The workspace used as an operator uses it, in the real application window driven through
// WebDriver: every scenario is checked on the page and on disk, and leaves a picture of the
// workspace at its end among the run's artifacts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "workspace_session.hpp"

namespace veldan::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::WorkspaceSession;

constexpr const char* MANIFEST = "VELDAN_REPORT.json";
// Big enough that the copy is still running seconds after it began, on a fast disk too.
constexpr std::size_t LARGE_MIB = 384;
// What the system says, in the operator's language, of a folder that is not there.
constexpr const char* MISSING_FOLDER = "Arquivo ou diretório inexistente";
constexpr const char* RUNNING_STATES = "['INGESTING', 'DIRECT_COPY', 'DISTRIBUTING', 'FINAL_CHECK']";

std::string photo_bytes() {
    std::string photo(6 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 131) % 251);
    return photo;
}

// Real data, not holes: the copy has to read and write every byte, which gives an operator
// the seconds it takes to pause and cancel.
void write_large(const fs::path& file, std::size_t mebibytes) {
    fs::create_directories(file.parent_path());
    std::string block(1024 * 1024, '\0');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < mebibytes; ++n) {
        for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>((i / 64 + n * 7) % 256);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

std::string pdf_name(const std::string& job) { return "VELDAN_RELATORIO_" + job + ".pdf"; }

// Files an interrupted copy could leave behind.
std::vector<std::string> partial_files(const fs::path& root) {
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

    void control(const std::string& name) { driver().click("#detail-controls [data-control=" + name + "]"); }

    testing::TempDir temp;
    std::unique_ptr<WorkspaceSession> session_;
};

// Scenarios 1 and 2: master mode to a primary folder and one more destination, then the same
// event folder again, which the page resolves with the next sequential folder.
TEST_F(WorkspaceE2E, MasterModeVerifiesBothBackupsThenOffersTheSequentialFolder) {
    const std::string photo = photo_bytes();
    testing::write_file(temp / "card/DCIM/100/IMG_0001.JPG", photo);
    testing::write_file(temp / "card/DCIM/100/IMG_0002.JPG", "segunda");
    testing::write_file(temp / "card/Áudio/entrevista.wav", "som");
    fs::create_directories(temp / "primary");
    fs::create_directories(temp / "second");

    // A failure of the backend reaches the operator with its own text.
    driver().type("#source", (temp / "no-card").string());
    driver().type("#primary", (temp / "primary").string());
    driver().click("#preview");
    ASSERT_TRUE(driver().wait_until("return document.querySelector('#form-message.error') !== null", 30s));
    EXPECT_NE(page().visible_text("form-message").find("no-card: " + std::string(MISSING_FOLDER)), std::string::npos)
        << page().visible_text("form-message");

    page().fill("#source", (temp / "card").string());
    add_destination(temp / "second");
    driver().type("#folder", "Casamento Ana");
    driver().type("#client", "Ana & Rui");
    driver().click("#preview");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('preview-box').hidden", 30s))
        << page().visible_text("form-message");
    EXPECT_EQ(driver().script("return document.querySelector('#preview-box .kpi b').textContent"), "3");

    watch_states();
    const std::string first = enqueue();
    ASSERT_TRUE(page().wait_for_state(first, "VERIFIED", 120s)) << page().visible_text("jobs");
    // The job was seen on its way, not only once it was done.
    const core::Json seen = seen_states(first);
    ASSERT_GE(seen.size(), 2u) << seen.dump();
    EXPECT_EQ(seen.back(), "VERIFIED");
    ASSERT_TRUE(driver().wait_until("return document.querySelectorAll('#events li').length > 3", 30s));
    EXPECT_NE(page().visible_text("detail-body").find("Pode ser ejetado"), std::string::npos);
    for (const char* root : {"primary", "second"}) {
        const fs::path copy = temp / root / "Casamento Ana";
        EXPECT_EQ(testing::read_file(copy / "DCIM/100/IMG_0001.JPG"), photo) << root;
        EXPECT_EQ(testing::read_file(copy / "Áudio/entrevista.wav"), "som") << root;
        EXPECT_TRUE(fs::exists(copy / MANIFEST)) << root;
        EXPECT_TRUE(fs::exists(copy / pdf_name(first))) << root;
    }
    page().keep_screenshot("e2e-1-master.png");

    // The same event folder again: the page asks before anything is created.
    driver().click("#detail-close");
    driver().click("#enqueue");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('choice-box').hidden", 30s))
        << page().visible_text("form-message");
    EXPECT_NE(page().visible_text("choice-box").find("Casamento Ana_002"), std::string::npos);
    driver().click("#choice-box button.primary");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('detail').hidden", 30s));
    const std::string second = page().shown_job();
    EXPECT_NE(second, first);
    ASSERT_TRUE(page().wait_for_state(second, "VERIFIED", 120s)) << page().visible_text("jobs");
    EXPECT_NE(page().visible_text("form-message").find("Casamento Ana_002"), std::string::npos);
    for (const char* root : {"primary", "second"}) {
        EXPECT_EQ(testing::read_file(temp / root / "Casamento Ana_002/DCIM/100/IMG_0002.JPG"), "segunda") << root;
        EXPECT_EQ(testing::read_file(temp / root / "Casamento Ana/DCIM/100/IMG_0002.JPG"), "segunda") << root;
    }
    page().keep_screenshot("e2e-2-sequence.png");
}

// Scenario 3: a copy long enough to be paused, resumed and cancelled from the detail panel,
// which leaves no half-written file behind.
TEST_F(WorkspaceE2E, PausesResumesAndCancelsALargeCopyLeavingNoPartialFile) {
    write_large(temp / "big/DCIM/100/CLIP_0001.MOV", LARGE_MIB / 2);
    write_large(temp / "big/DCIM/100/CLIP_0002.MOV", LARGE_MIB / 2);
    fs::create_directories(temp / "target");

    driver().type("#source", (temp / "big").string());
    driver().click("[data-mode=direct]");
    driver().type("#destinations input", (temp / "target").string());
    driver().type("#folder", "Filme");
    driver().click("#final-check");
    const std::string job = enqueue();
    const std::string running = "return " + std::string(RUNNING_STATES) + ".includes(arguments[0])";
    const auto shows_running = [&] {
        return driver().script(running, core::Json::array({page().card_state(job)})) == core::Json(true);
    };

    // The engine may not have begun its first file when the state changes: the page then shows
    // the refusal and the operator presses again.
    bool paused = false;
    for (int attempt = 0; attempt < 20 && !paused; ++attempt) {
        ASSERT_TRUE(driver().wait_until(
            "return !document.querySelector('#detail-controls [data-control=pause]').disabled", 60s))
            << page().visible_text("jobs");
        control("pause");
        paused = page().wait_for_state(job, "PAUSED", 3s);
    }
    ASSERT_TRUE(paused) << page().visible_text("jobs") << page().visible_text("toasts");
    // Paused in the middle, and it stays paused: not every file is in place.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(page().card_state(job), "PAUSED");
    EXPECT_FALSE(fs::exists(temp / "target/Filme/DCIM/100/CLIP_0002.MOV"));
    EXPECT_EQ(driver().script("return document.querySelector('#detail-controls [data-control=resume]').disabled"),
              false);

    control("resume");
    ASSERT_TRUE(driver().wait_until("return document.querySelector(`.job[data-id=\"" + job +
                                        "\"]`)?.dataset.state === 'DIRECT_COPY'",
                                    30s))
        << page().visible_text("jobs");
    EXPECT_TRUE(shows_running());

    control("cancel");
    EXPECT_EQ(driver().script("return document.querySelector('#detail-controls [data-control=cancel]').textContent"),
              "Confirmar cancelamento");
    control("cancel");
    ASSERT_TRUE(page().wait_for_state(job, "CANCELLED", 60s)) << page().visible_text("jobs");
    ASSERT_TRUE(driver().wait_until("return document.getElementById('detail-body').textContent.includes('NÃO EJETAR')",
                                    30s))
        << page().visible_text("detail-body");
    EXPECT_NE(page().visible_text("detail-body").find("Cancelado"), std::string::npos);
    EXPECT_EQ(partial_files(temp / "target"), std::vector<std::string>{});
    page().keep_screenshot("e2e-3-cancelled.png");
}

// Scenario 4: direct mode to two destinations with the final check postponed; the operator
// asks for the check later and gets both copies verified.
TEST_F(WorkspaceE2E, DirectModeWithThePostponedCheckIsVerifiedOnRequest) {
    const std::string photo = photo_bytes();
    testing::write_file(temp / "card/DCIM/100/IMG_0001.JPG", photo);
    testing::write_file(temp / "card/DCIM/100/IMG_0002.JPG", "segunda");
    fs::create_directories(temp / "one");
    fs::create_directories(temp / "two");

    driver().type("#source", (temp / "card").string());
    driver().click("[data-mode=direct]");
    driver().type("#destinations input", (temp / "one").string());
    add_destination(temp / "two");
    driver().type("#folder", "Ensaio");
    driver().click("#final-check");
    const std::string job = enqueue();
    ASSERT_TRUE(page().wait_for_state(job, "COPIED", 120s)) << page().visible_text("jobs");
    ASSERT_TRUE(driver().wait_until(
        "return !document.querySelector('#detail-controls [data-control=check_now]').disabled", 30s));
    EXPECT_NE(page().visible_text("detail-body").find("Adiada"), std::string::npos);
    for (const char* root : {"one", "two"}) {
        EXPECT_EQ(testing::read_file(temp / root / "Ensaio/DCIM/100/IMG_0001.JPG"), photo) << root;
    }

    control("check_now");
    ASSERT_TRUE(page().wait_for_state(job, "VERIFIED", 120s)) << page().visible_text("jobs");
    ASSERT_TRUE(driver().wait_until("return document.getElementById('detail-body').textContent.includes('Verificado')",
                                    30s));
    for (const char* root : {"one", "two"}) {
        const fs::path copy = temp / root / "Ensaio";
        EXPECT_EQ(testing::read_file(copy / "DCIM/100/IMG_0002.JPG"), "segunda") << root;
        EXPECT_TRUE(fs::exists(copy / MANIFEST)) << root;
        EXPECT_EQ(partial_files(copy), std::vector<std::string>{}) << root;
    }
    page().keep_screenshot("e2e-4-direct.png");
}

// Scenario 5: what the backend refuses and what fails both reach the operator in Portuguese.
TEST_F(WorkspaceE2E, ShowsARefusalAndAFailureInPortuguese) {
    testing::write_file(temp / "card/DCIM/100/IMG_0001.JPG", "foto");
    fs::create_directories(temp / "primary");
    fs::create_directories(temp / "gone");

    driver().type("#source", (temp / "card").string());
    driver().type("#primary", (temp / "primary").string());
    driver().type("#folder", "Pronto");
    const std::string job = enqueue();
    ASSERT_TRUE(page().wait_for_state(job, "VERIFIED", 120s)) << page().visible_text("jobs");
    // A panel drawn a moment before the job finished still offers the pause; pressing it then
    // is refused by the backend.
    ASSERT_TRUE(driver().wait_until(
        "return document.querySelector('#detail-controls [data-control=pause]').disabled", 30s));
    driver().script("document.querySelector('#detail-controls [data-control=pause]').disabled = false; return true;");
    control("pause");
    ASSERT_TRUE(driver().wait_until("return document.querySelector('.toast.refusal') !== null", 30s));
    EXPECT_EQ(driver().script("return document.querySelector('.toast.refusal').textContent"),
              "Não existe transferência ativa para pausar.");
    EXPECT_EQ(page().card_state(job), "VERIFIED");

    // The destination was there for the preview and is gone when the job is queued.
    driver().click("#detail-close");
    add_destination(temp / "gone");
    page().fill("#folder", "Outro");
    driver().click("#preview");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('preview-box').hidden", 30s))
        << page().visible_text("form-message");
    fs::remove_all(temp / "gone");
    driver().click("#enqueue");
    ASSERT_TRUE(driver().wait_until("return document.querySelector('#form-message.error, #form-message.refusal') "
                                    "!== null",
                                    30s));
    const std::string failure = page().visible_text("form-message");
    EXPECT_NE(failure.find((temp / "gone").string()), std::string::npos) << failure;
    EXPECT_NE(failure.find(MISSING_FOLDER), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(temp / "primary/Outro"));
    EXPECT_FALSE(fs::exists(temp / "gone"));
    page().keep_screenshot("e2e-5-refusal-failure.png");
}

// The read-only checks: the free space of each destination after a preview, the notice that a
// card was already copied when it is picked again, and the audit of a job's copies.
TEST_F(WorkspaceE2E, TellsWhatWasAlreadyCopiedAndAuditsTheCopies) {
    testing::write_file(temp / "card/DCIM/IMG_0001.JPG", photo_bytes());
    testing::write_file(temp / "card/DCIM/IMG_0002.JPG", "segunda");
    fs::create_directories(temp / "primary");
    driver().type("#source", (temp / "card").string());
    driver().type("#primary", (temp / "primary").string());
    add_destination(temp / "missing");
    driver().type("#folder", "Festa");
    driver().click("#preview");
    ASSERT_TRUE(driver().wait_until("return document.getElementById('primary-health').textContent !== ''", 30s))
        << page().visible_text("form-message");
    EXPECT_TRUE(page().visible_text("primary-health").starts_with("Pasta acessível — ")) << page().visible_text("primary-health");
    EXPECT_EQ(driver().script("return document.querySelector('#destinations .dest-health').textContent"),
              "⚠ Pasta inacessível ou não encontrada.");

    driver().click("#destinations .destination:last-child button.ghost");
    const std::string job = enqueue();
    ASSERT_TRUE(page().wait_for_state(job, "VERIFIED", 120s)) << page().visible_text("jobs");

    // The same card picked again, with one new photo on it.
    testing::write_file(temp / "card/DCIM/IMG_0003.JPG", "terceira");
    page().fill("#source", (temp / "card").string());
    driver().script("document.getElementById('source').dispatchEvent(new Event('change')); return true;");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('known-backups').hidden", 30s));
    const std::string notice = page().visible_text("known-backups");
    EXPECT_NE(notice.find("Este cartão já tem backup:"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Festa"), std::string::npos) << notice;
    EXPECT_NE(notice.find("2 de 2 arquivo(s) iguais"), std::string::npos) << notice;
    EXPECT_NE(notice.find("1 arquivo(s) do cartão ainda sem backup."), std::string::npos) << notice;

    // A copy changed on the backup disk is named by the audit.
    testing::write_file(temp / "primary/Festa/DCIM/IMG_0002.JPG", "SEGUNDA");
    control("audit");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('audit-answer').hidden", 60s));
    const std::string audit = page().visible_text("audit-answer");
    EXPECT_NE(audit.find("2 cópia(s) conferida(s): 1 OK, 1 com divergência."), std::string::npos) << audit;
    EXPECT_NE(audit.find("DCIM/IMG_0002.JPG"), std::string::npos) << audit;
    EXPECT_NE(audit.find("HASH_DIVERGENTE"), std::string::npos) << audit;
    EXPECT_NE(audit.find("auditorias"), std::string::npos) << audit;
    page().keep_screenshot("e2e-6-known-and-audit.png");
}

}  // namespace
}  // namespace veldan::desktop
