// What the workspace tells an operator at a glance: whether the card may come out, which copies
// exist, what became of every destination and why a job failed; used from the keyboard alone,
// from a long scrolled history and at the smallest window size.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_process.hpp"
#include "support/fault_card.hpp"
#include "support/mounts.hpp"
#include "workspace_e2e.hpp"

namespace veldan::desktop {
namespace {

constexpr const char* ENTER = "\uE007";
constexpr const char* TAB = "\uE004";
constexpr const char* ESCAPE = "\uE00C";

std::string card_of(const std::string& job) { return ".job[data-id=\"" + job + "\"]"; }

// A master copy loses one of its destinations while the card is read, and a second job's card
// changes while it waits in the queue: the first keeps every destination listed with what became
// of it, the second fails and says why, and the operator pauses, looks and closes by keyboard.
TEST_F(WorkspaceE2E, ALostDestinationAndAFailedJobSayWhatHappened) {
    write_large(temp / "big/DCIM/100/CLIP_0001.MOV", LARGE_MIB);
    testing::write_file(temp / "big/DCIM/100/IMG_0001.JPG", photo_bytes());
    testing::write_file(temp / "small/DCIM/IMG_0001.JPG", "pequena");
    for (const char* root : {"primary", "one", "two"}) fs::create_directories(temp / root);

    driver().type("#source", (temp / "big").string());
    driver().type("#primary", (temp / "primary").string());
    add_destination(temp / "one");
    add_destination(temp / "two");
    driver().type("#folder", "Grande");
    const std::string big = enqueue();

    // Keyboard only: back to the list, the card opens with Enter, the focus is in the detail,
    // Tab reaches the pause, Enter presses it. The engine may not have begun its first file yet,
    // which the backend refuses; the operator presses again.
    driver().press(ESCAPE);
    ASSERT_TRUE(driver().wait_until("return document.getElementById('detail').hidden", 10s));
    ASSERT_EQ(driver().script("return document.activeElement.dataset.id || ''"), big);
    driver().press(ENTER);
    ASSERT_TRUE(driver().wait_until("return document.activeElement.id === 'detail-close'", 10s));
    driver().press(TAB);
    ASSERT_EQ(driver().script("return document.activeElement.dataset.control || ''"), "pause");
    // The running copy's progress is in the window's title.
    EXPECT_TRUE(driver().wait_until("return /^[0-9]+% · Copiando · VELDAN Zud Iriza$/.test(document.title)", 30s))
        << driver().script("return document.title");
    bool paused = false;
    for (int attempt = 0; attempt < 20 && !paused; ++attempt) {
        ASSERT_TRUE(driver().wait_until("return !document.activeElement.disabled", 60s)) << page().visible_text("jobs");
        driver().press(ENTER);
        paused = page().wait_for_state(big, "PAUSED", 3s);
    }
    ASSERT_TRUE(paused) << page().visible_text("jobs") << page().visible_text("toasts");
    ASSERT_TRUE(driver().wait_until("return document.getElementById('queue-summary').textContent === '1 pausado'", 10s))
        << page().visible_text("queue-summary");
    // On a loaded machine the pause may only land once the primary copy is verified: the card
    // may then come out, and the copy paused is a destination of the distribution.
    if (copy_rows()[0][1] == "Verificado") {
        ASSERT_TRUE(wait_for_verdict("Pode retirar; formate só quando todas as cópias estiverem verificadas: 1 de 3 "
                                     "cópias verificadas",
                                     10s))
            << page().visible_text("detail-summary");
        EXPECT_EQ(copy_rows()[1][1], "Pausada") << copy_rows().dump();
    } else {
        ASSERT_TRUE(wait_for_verdict("NÃO retire o cartão: cópia pausada", 10s))
            << page().visible_text("detail-summary");
        EXPECT_EQ(shown("#detail-summary .verdict-card").colour, AMBER);
        // The copy being written is paused, not in progress.
        EXPECT_EQ(copy_rows()[0][1], "Pausada") << copy_rows().dump();
    }
    page().keep_screenshot("e2e-verdict-paused.png");
    // Paused work shows no speed, and the title no longer claims a running copy.
    const std::string phase = shown("#detail-body .phase").text;
    EXPECT_TRUE(phase.starts_with("Pausado · ")) << phase;
    EXPECT_EQ(phase.find("/s"), std::string::npos) << phase;
    EXPECT_EQ(driver().script("return document.title"), "VELDAN Zud Iriza — Cópia • Backup • Verificação");
    driver().press(ESCAPE);
    ASSERT_TRUE(driver().wait_until("return document.getElementById('detail').hidden", 10s));
    EXPECT_EQ(driver().script("return document.activeElement.dataset.id || ''"), big);

    // The second card waits behind the paused one.
    page().fill("#source", (temp / "small").string());
    driver().click("[data-mode=direct]");
    driver().click("#destinations .destination:last-child button.ghost");
    page().fill("#folder", "Pequeno");
    const std::string small = enqueue();
    ASSERT_TRUE(driver().wait_until(
        "return document.getElementById('queue-summary').textContent === '1 pausado · 1 na fila'", 10s))
        << page().visible_text("queue-summary");

    // While both wait, the small card gains a photo and the second destination disappears.
    testing::write_file(temp / "small/DCIM/IMG_0002.JPG", "nova");
    fs::remove_all(temp / "two");
    testing::write_file(temp / "two", "um arquivo onde estava a pasta");
    ASSERT_EQ(page().card_state(big), "PAUSED");
    ASSERT_EQ(page().card_state(small), "QUEUED");

    driver().click("#detail-close");
    driver().click(card_of(big));
    control("resume");
    ASSERT_TRUE(page().wait_for_state(big, "DISTRIBUTION_ERROR", 180s)) << page().visible_text("jobs");
    ASSERT_TRUE(page().wait_for_state(small, "ERROR", 60s)) << page().visible_text("jobs");

    // The primary copy is verified: the card may come out. The distribution stopped at the lost
    // destination before writing anything, and every destination stays listed, in the order the
    // operator chose, with what became of it.
    driver().click("#detail-close");
    driver().click(card_of(big));
    ASSERT_TRUE(wait_for_verdict("Pode retirar; não formate: 2 de 3 cópias com falha", 30s))
        << page().visible_text("detail-summary");
    EXPECT_EQ(shown("#detail-summary .verdict-card").colour, BLUE);
    EXPECT_EQ(shown("#detail-summary .verdict-copies").text, "1 de 3 cópias verificadas: principal");
    const core::Json rows = copy_rows();
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0][0], (temp / "primary/Grande").string());
    EXPECT_EQ(rows[1][0], (temp / "one/Grande").string());
    EXPECT_EQ(rows[2][0], (temp / "two/Grande").string());
    EXPECT_EQ(rows[0][1], "Verificado");
    EXPECT_EQ(rows[1][1], "Não alcançado");
    EXPECT_EQ(rows[2][1], "Não alcançado");
    EXPECT_FALSE(page().visible_text("detail-cause").empty());
    page().keep_screenshot("e2e-verdict-lost-destination.png");

    // The failed job keeps the card in, in red, with its cause above its events.
    driver().click("#detail-close");
    driver().click(card_of(small));
    ASSERT_TRUE(wait_for_verdict("NÃO retire o cartão: o backup falhou", 30s))
        << page().visible_text("detail-summary");
    const auto verdict = shown("#detail-summary .verdict-card");
    EXPECT_EQ(verdict.text, "NÃO retire o cartão: o backup falhou");
    EXPECT_EQ(verdict.colour, RED);
    EXPECT_EQ(shown(card_of(small) + " .verdict-card").colour, RED);
    const std::string cause = page().visible_text("detail-cause");
    EXPECT_NE(cause.find("Arquivos da origem mudaram"), std::string::npos) << cause;
    EXPECT_EQ(driver().script("const c = document.getElementById('detail-cause').getBoundingClientRect();"
                              "const e = document.getElementById('events').getBoundingClientRect();"
                              "return c.bottom <= e.top;"),
              true);
    EXPECT_FALSE(fs::exists(temp / "one/Pequeno/DCIM/IMG_0002.JPG"));
    page().keep_screenshot("e2e-verdict-failed.png");
}

// A destination fills up before the distribution reaches it: the primary copy is verified, so
// the card may come out but not be reused, and the cause names the full disk and its numbers.
TEST_F(WorkspaceE2E, AFullDestinationIsNamedWithTheRoomItLacks) {
    testing::TmpfsMount small(24ULL << 20);
    if (!small.skip_reason().empty()) GTEST_SKIP() << small.skip_reason();
    // A slow card: the room goes before the primary copy is done.
    write_large(temp / "files/DCIM/100/CLIP_0001.MOV", 16);
    testing::FaultCard card(temp / "files", "slow 4 *\n");
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    fs::create_directories(temp / "primary");

    driver().type("#source", card.path().string());
    driver().type("#primary", (temp / "primary").string());
    add_destination(small.path());
    driver().type("#folder", "Cheio");
    const std::string job = enqueue();
    // Something else takes the room while the card is copied.
    write_large(small.path() / "outro/arquivo.bin", 20);
    // The one clip is still being read, and the progress already moves: the job's and the
    // primary copy's, which is being written.
    ASSERT_TRUE(driver().wait_until(
        "const phase = document.querySelector('#detail-body .phase');"
        "const file = document.querySelector('#detail-body div.line.ellipsis');"
        "const row = document.querySelector('#detail-body table.copies tbody tr');"
        "return !!phase && !!file && !!row && file.textContent.startsWith('Arquivo 1 de 1: ') &&"
        " /· [1-9][0-9]?,[0-9]% ·/.test(phase.textContent) && row.querySelector('td:last-child').textContent === 'Gravando';",
        60s))
        << page().visible_text("detail-body");
    EXPECT_EQ(driver().script("return document.querySelector('#detail-body table.copies tbody tr .bar').className.trim()"),
              "bar");
    page().keep_screenshot("e2e-verdict-progress-mid-file.png");
    ASSERT_TRUE(page().wait_for_state(job, "DISTRIBUTION_ERROR", 120s)) << page().visible_text("jobs");

    ASSERT_TRUE(wait_for_verdict("Pode retirar; não formate: 1 de 2 cópias com falha", 30s))
        << page().visible_text("detail-summary");
    EXPECT_EQ(shown("#detail-summary .verdict-card").colour, BLUE);
    ASSERT_TRUE(driver().wait_until("return !!document.querySelector('#detail-cause .cause-detail')", 30s))
        << page().visible_text("detail-cause");
    // The full disk, the room it lacks in the operator's numbers, and what to do.
    const std::string cause = page().visible_text("detail-cause");
    EXPECT_NE(cause.find("Causa da falha: Destino " + small.path().string() + " cheio: faltam "), std::string::npos)
        << cause;
    EXPECT_NE(cause.find(" MB"), std::string::npos) << cause;
    EXPECT_NE(cause.find("use Retomar falha"), std::string::npos) << cause;
    EXPECT_EQ(cause.find(" bytes"), std::string::npos) << cause;
    // The list says it too, under the job.
    EXPECT_NE(shown(card_of(job) + " .job-cause").text.find(" cheio: faltam "), std::string::npos);
    const core::Json rows = copy_rows();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0][1], "Verificado");
    EXPECT_EQ(rows[1][1], "Não alcançado");
    page().keep_screenshot("e2e-verdict-full-destination.png");
}

// The card is pulled out in the middle of a file: the job fails, the card stays needed in red,
// and the cause is the read that failed, not the folder it was written to.
TEST_F(WorkspaceE2E, ACardPulledMidCopyKeepsTheCardNeededAndSaysSo) {
    write_large(temp / "files/DCIM/100/CLIP_0001.MOV", 24);
    testing::FaultCard card(temp / "files", "gone 6000000 eio *\n");
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    for (const char* root : {"one", "two"}) fs::create_directories(temp / root);

    driver().type("#source", card.path().string());
    driver().click("[data-mode=direct]");
    driver().type("#destinations input", (temp / "one").string());
    add_destination(temp / "two");
    driver().type("#folder", "Puxado");
    const std::string job = enqueue();
    ASSERT_TRUE(page().wait_for_state(job, "ERROR", 120s)) << page().visible_text("jobs");

    ASSERT_TRUE(wait_for_verdict("NÃO retire o cartão: o backup falhou", 30s)) << page().visible_text("detail-summary");
    EXPECT_EQ(shown("#detail-summary .verdict-card").colour, RED);
    ASSERT_TRUE(driver().wait_until("return !!document.querySelector('#detail-cause .cause-detail')", 30s))
        << page().visible_text("detail-cause");
    // The card is named, not the folder the copy was going to.
    const std::string cause = page().visible_text("detail-cause");
    EXPECT_NE(cause.find("Causa da falha: Cartão desconectado durante a leitura de DCIM/100/CLIP_0001.MOV — reconecte e "
                         "tente de novo com Retomar falha."),
              std::string::npos)
        << cause;
    EXPECT_EQ(cause.find(" em " + (temp / "one").string()), std::string::npos) << cause;
    // Each copy failed at the clip: red, its bar standing where it stopped.
    for (const auto& row : copy_rows()) EXPECT_EQ(row[1], "Com falha") << copy_rows().dump();
    EXPECT_EQ(driver().script("return Array.from(document.querySelectorAll('#detail-body table.copies tbody tr')).map((r) =>"
                              " [r.querySelector('.copy-stop').textContent, r.querySelector('.bar').className]);"),
              (core::Json::array({core::Json::array({"Parou em DCIM/100/CLIP_0001.MOV", "bar bad"}),
                                  core::Json::array({"Parou em DCIM/100/CLIP_0001.MOV", "bar bad"})})));
    page().keep_screenshot("e2e-verdict-card-pulled.png");
}

// A long history scrolled to its end: the detail still opens in view. At the smallest window
// the queue button stays reachable.
TEST(WorkspaceLayoutE2E, TheDetailOpensInViewAndTheQueueButtonStaysReachable) {
    testing::TempDir temp;
    testing::write_file(temp / "card/DCIM/IMG_0001.JPG", "foto");
    fs::create_directories(temp / "backup");
    const std::map<std::string, std::string> env{{"LOCALAPPDATA", (temp / "local").string()}};
    for (int n = 1; n <= 12; ++n) {
        const auto result = testing::run_cli({"backup", (temp / "card").string(), "--primary", (temp / "backup").string(),
                                              "--folder", "Evento " + std::to_string(n)},
                                             env);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }
    WorkspaceSession session(temp / "local");
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    auto& driver = session.driver();
    ASSERT_TRUE(driver.wait_until("return document.querySelectorAll('.job').length === 12", 30s));
    EXPECT_EQ(driver.script("return document.getElementById('jobs-count').textContent"), "12 trabalhos");

    driver.script("const list = document.getElementById('jobs'); list.scrollTop = list.scrollHeight; return true;");
    driver.click(".job:last-of-type");
    ASSERT_TRUE(driver.wait_until("return !document.getElementById('detail').hidden", 10s));
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('#detail-summary .verdict-card')", 10s));
    // The close button and the verdict are on top at their centres, inside the window.
    const auto in_view = [&](const std::string& css) {
        return driver.script(
            "const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
            "return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth &&"
            " e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));",
            core::Json::array({css}));
    };
    EXPECT_EQ(in_view("#detail-close"), true);
    EXPECT_EQ(in_view("#detail-summary .verdict-card"), true);
    session.keep_screenshot("e2e-layout-scrolled-detail.png");

    // The link protection test answers from the top bar, whatever is open.
    driver.click("#diagnose-links");
    ASSERT_TRUE(driver.wait_until("return !!document.querySelector('.toast.ok')", 60s))
        << session.visible_text("toasts");
    EXPECT_EQ(session.visible_text("toasts"),
              "Teste aprovado: o motor rejeitou o link e preservou o arquivo de teste.");

    driver.resize(850, 560);
    ASSERT_TRUE(driver.wait_until("return innerWidth <= 850 && innerHeight <= 560", 10s));
    driver.press(ESCAPE);
    EXPECT_EQ(in_view("#enqueue"), true);
    EXPECT_EQ(in_view("#preview"), true);
    session.keep_screenshot("e2e-layout-smallest.png");
}

}  // namespace
}  // namespace veldan::desktop
