// The workspace used as an operator uses it, in the real application window driven through
// WebDriver: every scenario is checked on the page and on disk, and leaves a picture of the
// workspace at its end among the run's artifacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "workspace_e2e.hpp"

namespace veldan::desktop {
namespace {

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
    EXPECT_NE(page().visible_text("form-message")
                  .find("Não foi possível acessar a origem " + (temp / "no-card").string() + ": não encontrado"),
              std::string::npos)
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
    // The verdict leads the detail and the job's card, in green.
    ASSERT_TRUE(wait_for_verdict("Pode retirar e formatar o cartão", 30s)) << page().visible_text("detail-summary");
    EXPECT_EQ(shown("#detail-summary .verdict-card").colour, GREEN);
    EXPECT_EQ(shown("#detail-summary .verdict-copies").text, "2 cópias verificadas: principal + 1 destino");
    // In the history the card no longer matters: one compact line says how the job ended.
    const std::string card = ".job[data-id=\"" + first + "\"] ";
    EXPECT_EQ(shown(card + ".verdict-card").text, "");
    const std::string line = shown(card + ".history-line").text;
    EXPECT_NE(line.find("Casamento Ana"), std::string::npos) << line;
    EXPECT_NE(line.find("Ana & Rui"), std::string::npos) << line;
    EXPECT_NE(line.find("3 arquivos"), std::string::npos) << line;
    EXPECT_NE(line.find("2 de 2 cópias"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("Verificado")) << line;
    const core::Json rows = copy_rows();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0][0], (temp / "primary/Casamento Ana").string());
    EXPECT_EQ(rows[1][0], (temp / "second/Casamento Ana").string());
    EXPECT_EQ(rows[0][1], "Verificado");
    EXPECT_EQ(rows[1][1], "Verificado");
    for (const char* root : {"primary", "second"}) {
        const fs::path copy = temp / root / "Casamento Ana";
        EXPECT_EQ(testing::read_file(copy / "DCIM/100/IMG_0001.JPG"), photo) << root;
        EXPECT_EQ(testing::read_file(copy / "Áudio/entrevista.wav"), "som") << root;
        EXPECT_TRUE(fs::exists(copy / MANIFEST)) << root;
        EXPECT_TRUE(fs::exists(copy / pdf_name(first))) << root;
    }
    page().keep_screenshot("e2e-1-master.png");
    // The events read as sentences, not as the engine's own marks.
    const core::Json marks = driver().script(
        "return Array.from(document.querySelectorAll('#events li')).map((li) => li.textContent)"
        ".filter((t) => /\\b(file|attempt|result|job_final): /.test(t));");
    EXPECT_EQ(marks, core::Json::array()) << marks.dump();
    // The card is released in the verdict's own words, and nothing names Windows on this system.
    EXPECT_EQ(driver().script("return document.getElementById('events').textContent.includes('Pasta principal verificada "
                              "por SHA-256. O cartão pode ser retirado.')"),
              true);
    EXPECT_EQ(driver().script("return document.getElementById('detail').textContent.includes('Windows')"), false);
    driver().script("document.getElementById('detail').scrollTop = 1e6; return true;");
    page().keep_screenshot("e2e-1-master-events.png");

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
    // Many small files after the clips: each is synced on its own, so the copy still runs
    // when the cancel arrives however fast the disk streams the clips.
    for (int n = 0; n < 1500; ++n) {
        testing::write_file(temp / "big/DCIM/101" / ("IMG_" + std::to_string(n) + ".JPG"), std::string(4096, 'f'));
    }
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
        control("pause");
        paused = page().wait_for_state(job, "PAUSED", 3s);
    }
    ASSERT_TRUE(paused) << page().visible_text("jobs") << page().visible_text("toasts");
    // Paused in the middle, and it stays paused: not every file is in place. Where it stopped
    // depends on how far a fast disk got before the pause came, the clips included.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(page().card_state(job), "PAUSED");
    const std::vector<std::string> written = testing::list_tree(temp / "target");
    EXPECT_LT(std::count_if(written.begin(), written.end(),
                            [](const std::string& path) { return path.ends_with(".JPG") || path.ends_with(".MOV"); }),
              1502);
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
    // A cancelled direct copy keeps the card in, in red, and says why; its copy is not in progress.
    // The detail follows the job on its own refresh, a moment after the list.
    ASSERT_TRUE(wait_for_verdict("NÃO retire o cartão: trabalho cancelado", 30s))
        << page().visible_text("detail-summary");
    const auto verdict = shown("#detail-summary .verdict-card");
    EXPECT_EQ(verdict.text, "NÃO retire o cartão: trabalho cancelado antes de verificar as cópias");
    EXPECT_EQ(verdict.colour, RED);
    EXPECT_EQ(shown("#detail-summary .verdict-copies").text, "Nenhuma cópia verificada");
    const core::Json rows = copy_rows();
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_NE(rows[0][1], "Em andamento");
    EXPECT_TRUE(page().visible_text("detail-cause").starts_with("Cancelado: "))
        << page().visible_text("detail-cause");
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
    driver().script("const s = document.getElementById('mhl'); s.value = 'md5';"
                    "s.dispatchEvent(new Event('change')); return true;");
    const std::string job = enqueue();
    ASSERT_TRUE(page().wait_for_state(job, "COPIED", 120s)) << page().visible_text("jobs");
    ASSERT_TRUE(driver().wait_until(
        "return !document.querySelector('#detail-controls [data-control=check_now]').disabled", 30s));
    EXPECT_NE(page().visible_text("detail-body").find("Adiada"), std::string::npos);
    // Written and waiting for their check: the card may come out, not yet be reused, and the
    // verdict says what waits.
    // The first destination is read back as it is written; the second waits for the check.
    const std::string waiting = "Pode retirar; formate só depois da checagem: 1 de 2 cópias ainda sem checagem";
    ASSERT_TRUE(wait_for_verdict(waiting, 30s)) << page().visible_text("detail-summary");
    EXPECT_EQ(shown("#detail-summary .verdict-card").text, waiting);
    EXPECT_EQ(shown("#detail-summary .verdict-card").colour, BLUE);
    EXPECT_EQ(shown("#detail-summary .verdict-copies").text, "1 de 2 cópias verificadas: 1 destino · 1 cópia aguarda a checagem final");
    for (const char* root : {"one", "two"}) {
        EXPECT_EQ(testing::read_file(temp / root / "Ensaio/DCIM/100/IMG_0001.JPG"), photo) << root;
    }
    page().keep_screenshot("e2e-4-direct-check-postponed.png");

    // The check rereads the destinations, never the card: the answer does not change while it
    // runs, and turns green only once both copies are verified.
    driver().script(
        "window.__verdicts = []; const seen = () => { const e = document.querySelector('#detail-summary .verdict-card');"
        "  if (e && window.__verdicts[window.__verdicts.length - 1] !== e.textContent) window.__verdicts.push(e.textContent); };"
        "new MutationObserver(seen).observe(document.getElementById('detail-summary'), {childList: true, subtree: true, "
        "characterData: true}); return true;");
    control("check_now");
    ASSERT_TRUE(page().wait_for_state(job, "VERIFIED", 120s)) << page().visible_text("jobs");
    ASSERT_TRUE(wait_for_verdict("Pode retirar e formatar o cartão", 30s)) << page().visible_text("detail-summary");
    EXPECT_EQ(shown("#detail-summary .verdict-card").colour, GREEN);
    const core::Json verdicts = driver().script("return window.__verdicts;");
    for (const auto& text : verdicts) {
        EXPECT_TRUE(text.get<std::string>().starts_with("Pode retirar")) << verdicts.dump();
    }
    ASSERT_TRUE(driver().wait_until("return document.getElementById('detail-body').textContent.includes('Verificado')",
                                    30s));
    // Both folders carry the history in the format the form chose, and their rows say so.
    ASSERT_TRUE(driver().wait_until(
        "return document.querySelectorAll('#detail-body .copy-seal').length === 2", 30s))
        << page().visible_text("detail-body");
    const core::Json seals = driver().script(
        "return Array.from(document.querySelectorAll('#detail-body .copy-seal'), (e) => e.textContent);");
    for (const auto& seal : seals) {
        EXPECT_TRUE(seal.get<std::string>().starts_with("Histórico ASC MHL selado: geração ")) << seals.dump();
        EXPECT_TRUE(seal.get<std::string>().ends_with(", MD5")) << seals.dump();
    }
    EXPECT_NE(page().visible_text("detail-body").find("Histórico ASC MHLMD5"), std::string::npos)
        << page().visible_text("detail-body");
    for (const char* root : {"one", "two"}) {
        const fs::path copy = temp / root / "Ensaio";
        EXPECT_TRUE(fs::exists(copy / "ascmhl/ascmhl_chain.xml")) << root;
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
    // Enter in a field of the form previews.
    driver().type("#folder", "Festa\uE007");
    // The missing destination stops the preview, with its reason in the form.
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('form-message').hidden", 30s));
    EXPECT_NE(page().visible_text("form-message").find(MISSING_FOLDER), std::string::npos);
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
    EXPECT_NE(notice.find("2 de 2 arquivos iguais"), std::string::npos) << notice;
    EXPECT_NE(notice.find("1 arquivo do cartão ainda sem backup."), std::string::npos) << notice;

    // A copy changed on the backup disk is named by the audit.
    testing::write_file(temp / "primary/Festa/DCIM/IMG_0002.JPG", "SEGUNDA");
    control("audit");
    ASSERT_TRUE(driver().wait_until("return !document.getElementById('audit-answer').hidden", 60s));
    const std::string audit = page().visible_text("audit-answer");
    EXPECT_NE(audit.find("2 cópias conferidas: 1 OK, 1 com divergência."), std::string::npos) << audit;
    EXPECT_NE(audit.find("DCIM/IMG_0002.JPG"), std::string::npos) << audit;
    EXPECT_NE(audit.find("HASH_DIVERGENTE"), std::string::npos) << audit;
    EXPECT_NE(audit.find("auditorias"), std::string::npos) << audit;
    page().keep_screenshot("e2e-6-known-and-audit.png");
}

}  // namespace
}  // namespace veldan::desktop
