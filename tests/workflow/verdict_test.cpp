// What a job means for its card and, once it failed, why: the words the window, the terminal
// and the notices share.
#include "workflow/verdict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/sample_job.hpp"
#include "workflow/states.hpp"
#include "workflow/views.hpp"
#include "workflow/work_ahead.hpp"

namespace veldan::workflow {
namespace {

using core::Json;

// Sixty-four characters, the length of a SHA-256 digest in hex. The parentheses matter: with
// braces the constructor would take 64 and 'a' as two characters and give a two-character string.
const std::string HASH(64, 'a');
// These are the report states as the reports store them. They are fed in as plain text, accents
// and middle dot included, so a change of wording in the reports has to be repeated here.
const std::string VERIFIED_STATE = "CONCLUÍDO E VERIFICADO";
const std::string PENDING_STATE = "CONCLUÍDO · CHECAGEM PENDENTE";
const std::string FAILED_STATE = "CONCLUÍDO COM FALHAS";

// A verified copy carries a hash and an empty error, while a pending one has an empty hash and the
// pending_check flag. The copy counts expected below rest on that difference.
Json verified() { return Json{{"status", "copiado / SHA-256 conferido"}, {"error", ""}, {"verified_sha256", HASH}}; }
Json pending() {
    return Json{{"status", "copiado / checagem pendente"}, {"error", ""}, {"verified_sha256", ""}, {"pending_check", true}};
}
// The cause is left out, not stored empty, when none is given. The case without a known cause
// relies on this to show that the view then falls back on the error text.
Json failed(const std::string& error, const std::string& cause = "") {
    Json outcome{{"status", "ERRO"}, {"error", error}};
    if (!cause.empty()) outcome["cause"] = cause;
    return outcome;
}

// One engine report over the backup folders of `outcomes`, one file.
Json report(const Json& outcomes, const std::string& state) {
    // The prepared folders are taken from the keys of the outcomes, so the two cannot disagree.
    // With no outcomes the list is empty, yet the report still holds its one file row.
    Json roots = Json::array();
    for (const auto& [root, _] : outcomes.items()) roots.push_back(root);
    // The two times lie 3 minutes and 5 seconds apart, 185 seconds, which the span test at the end
    // divides by.
    return Json{{"format_version", 1},
                {"state", state},
                {"started_at", "2024-05-01T12:00:00+00:00"},
                {"finished_at", "2024-05-01T12:03:05+00:00"},
                {"prepared_destinations", roots},
                {"warnings", Json::array()},
                {"files", Json::array({Json{{"relative", "DCIM/A.MOV"}, {"size", 10}, {"destinations", outcomes}}})}};
}

// A job of one file to the primary folder /p and the destination /a, or in direct mode to /a
// and /b, in the event folder "Evento".
JobRecord job(const std::string& mode, JobState state, Json master, Json distribution = Json::object()) {
    // Starts from the shared sample and overrides what the verdict tests depend on. Either mode
    // ends up with two copies, primary plus one destination or two destinations, which is why the
    // expected texts count "de 2" in both.
    JobRecord job = testing::sample_job();
    job.request.mode = mode;
    // Direct mode has no primary folder, so the field is emptied to replace the sample's own
    // value.
    job.request.primary = mode == "master" ? "/p" : "";
    job.request.destinations = mode == "master" ? std::vector<std::string>{"/a"} : std::vector<std::string>{"/a", "/b"};
    job.request.total_files = 1;
    job.request.total_bytes = 10;
    // Backup folders are the root plus this name, so the outcome keys in the cases are written as
    // /p/Evento, /a/Evento and /b/Evento.
    job.folder = "Evento";
    job.state = state;
    job.master_report = std::move(master);
    job.distribution_report = std::move(distribution);
    return job;
}

// A direct job stores a set of reports instead of a single one. The state is written both on the
// set and on its one report, so the two agree.
Json direct_set(const std::string& state, const Json& outcomes) {
    return Json{{"state", state}, {"reports", Json::array({report(outcomes, state)})}};
}

// Each case pairs a job with the exact sentence for the card, its tone and the summary of copies.
// The first two differ only in the job state, COPIED against FINAL_CHECK, and must read the same.
// "partial" goes with a card that may come out but not be formatted, "warn" with a copy under way
// or paused, "bad" with a failed backup and "ok" with full clearance.
TEST(Verdict, OneSteadyAnswerForTheCardAndItsReuse) {
    struct Case {
        const char* name;
        JobRecord job;
        std::string card;
        std::string tone;
        std::string copies;
    };
    // One verified and one pending outcome give the "1 de 2" of the first two cases, and two
    // verified ones give the full clearance.
    const Json direct_pending{{"/a/Evento", verified()}, {"/b/Evento", pending()}};
    const Json direct_both{{"/a/Evento", verified()}, {"/b/Evento", verified()}};
    const std::vector<Case> cases = {
        {"a direct copy waits for its check",
         job("direct", COPIED, direct_set(PENDING_STATE, direct_pending)),
         "Pode retirar; formate só depois da checagem: 1 de 2 cópias ainda sem checagem", "partial",
         "1 de 2 cópias verificadas: 1 destino · 1 cópia aguarda a checagem final"},
        {"the same while its check runs: nothing about the card changed",
         job("direct", FINAL_CHECK, direct_set(PENDING_STATE, direct_pending)),
         "Pode retirar; formate só depois da checagem: 1 de 2 cópias ainda sem checagem", "partial",
         "1 de 2 cópias verificadas: 1 destino · 1 cópia aguarda a checagem final"},
        {"every copy verified", job("direct", VERIFIED, direct_set(VERIFIED_STATE, direct_both)),
         "Pode retirar e formatar o cartão", "ok", "2 cópias verificadas: 2 destinos"},
        {"a direct copy under way", job("direct", DIRECT_COPY, Json::object()),
         "NÃO retire o cartão: cópia em andamento", "warn", "Nenhuma cópia verificada"},
        {"a paused copy", job("direct", PAUSED, Json::object()), "NÃO retire o cartão: cópia pausada", "warn",
         "Nenhuma cópia verificada"},
        {"a failed card copy",
         job("direct", ERROR, direct_set(FAILED_STATE, Json{{"/a/Evento", failed("x")}, {"/b/Evento", failed("x")}})),
         "NÃO retire o cartão: o backup falhou", "bad", "Nenhuma cópia verificada"},
        {"a master job distributing", job("master", DISTRIBUTING, report(Json{{"/p/Evento", verified()}}, VERIFIED_STATE)),
         "Pode retirar; formate só quando todas as cópias estiverem verificadas: 1 de 2 cópias verificadas", "partial",
         "1 de 2 cópias verificadas: principal"},
        {"a master job whose distribution failed",
         job("master", DISTRIBUTION_ERROR, report(Json{{"/p/Evento", verified()}}, VERIFIED_STATE),
             report(Json{{"/a/Evento", failed("x")}}, FAILED_STATE)),
         "Pode retirar; não formate: 1 de 2 cópias com falha", "partial", "1 de 2 cópias verificadas: principal"},
    };
    for (const auto& c : cases) {
        // The cases share the same expectation lines, so the trace is what tells which of them
        // failed.
        SCOPED_TRACE(c.name);
        const Json view = _present(c.job);
        EXPECT_EQ(view["verdict"]["card"], c.card);
        EXPECT_EQ(view["verdict"]["tone"], c.tone);
        EXPECT_EQ(view["verdict"]["copies"], c.copies);
    }
}

// A folder without its manifest, and copies an audit found changed, are never plainly
// verified: the card may come out, not be reused.
TEST(Verdict, AMissingManifestAndAFailedAuditKeepTheCardFromReuse) {
    // Both copies are verified, so nothing but the missing manifest can hold the card back.
    Json set = direct_set(VERIFIED_STATE, Json{{"/a/Evento", verified()}, {"/b/Evento", verified()}});
    // The folder is listed on the report inside the set, not on the set. One entry against two
    // backup folders gives "1 de 2 pastas".
    set["reports"][0]["unsaved_manifests"] = Json::array({"/b/Evento"});
    const Json unsaved = _present(job("direct", VERIFIED, set));
    EXPECT_EQ(unsaved["safe_to_format"], false);
    EXPECT_EQ(unsaved["verdict"]["card"], "Pode retirar; não formate ainda: manifesto não gravado em 1 de 2 pastas de backup");
    EXPECT_EQ(unsaved["verdict"]["copies"], "2 cópias verificadas: 2 destinos · manifesto não gravado em 1 pasta");
    // A missing manifest is told in the text but does not turn the tone bad, unlike the audit
    // finding below, because the copies themselves did verify.
    EXPECT_EQ(unsaved["verdict"]["copies_tone"], "");

    JobRecord audited = job("direct", VERIFIED, direct_set(VERIFIED_STATE, Json{{"/a/Evento", verified()}, {"/b/Evento", verified()}}));
    // The first number is the copies audited and the second those found changed or missing, so {2,
    // 1} reports one bad copy.
    audited.audit = AuditOutcome{2, 1};
    const Json view = _present(audited);
    EXPECT_EQ(view["safe_to_format"], false);
    EXPECT_EQ(view["verdict"]["card"], "Pode retirar; não formate: a auditoria achou 1 cópia alterada ou ausente");
    EXPECT_EQ(view["verdict"]["copies_tone"], "bad");
    // With no bad copy the same record gets full clearance again, so an audit that finds nothing
    // holds nothing back.
    audited.audit = AuditOutcome{2, 0};
    EXPECT_EQ(_present(audited)["verdict"]["card"], "Pode retirar e formatar o cartão");
}

// The same cause code reads differently by where it stands. source_gone in a direct set means the
// card, but in a distribution report it means the primary folder, which is the source of that
// phase. Two destinations failing for one cause still give one sentence, and a cancelled job gives
// an empty cause.
TEST(StopCause, NamesWhatFailedWhereAndWhatToDo) {
    struct Case {
        const char* name;
        JobRecord job;
        std::string cause;
    };
    Json full = report(Json::object(), "FALHA / INCOMPLETO");
    full["prepared_destinations"] = Json::array();
    full["warnings"] = Json::array({"Espaço insuficiente em /a: disponível 1,000 bytes; necessário ao menos 435,000,000 bytes."});
    // The structured failure wins over the warning text above it. Missing are 435,000,000 - 1000 =
    // 434,999,000 bytes; divided by 1024 twice that is 414,8 MB, the same rounded figure as the
    // bytes needed. The 1000 free bytes stay below 1024 and are shown in B.
    full["failure"] = Json{{"cause", "destination_full"}, {"folder", "/a"}, {"free", 1000}, {"needed", 435'000'000}};
    // No failure object and no outcome here, so the first warning has to serve as the cause, word
    // for word.
    Json refused = report(Json::object(), "FALHA / INCOMPLETO");
    refused["warnings"] = Json::array({"A origem está vazia. Não há arquivos para proteger."});
    // The card's copy succeeded in this report, so in the cases that pass it as primary the fault
    // must be found in the distribution report.
    const Json primary = report(Json{{"/p/Evento", verified()}}, VERIFIED_STATE);
    const std::vector<Case> cases = {
        {"a full destination before the distribution", job("master", DISTRIBUTION_ERROR, primary, full),
         "Destino /a cheio: faltam 414,8 MB (livres 1000 B, necessários 414,8 MB) — libere espaço ou troque o destino e "
         "use Retomar falha."},
        {"the card pulled out",
         job("direct", ERROR,
             direct_set(FAILED_STATE, Json{{"/a/Evento", failed("Input/output error", "source_gone")},
                                           {"/b/Evento", failed("Input/output error", "source_gone")}})),
         "Cartão desconectado durante a leitura de DCIM/A.MOV — reconecte e tente de novo com Retomar falha."},
        {"the primary folder gone during the distribution",
         job("master", DISTRIBUTION_ERROR, primary, report(Json{{"/a/Evento", failed("x", "source_gone")}}, FAILED_STATE)),
         "Pasta principal /p ficou inacessível durante a leitura de DCIM/A.MOV — reconecte o disco e use Retomar falha."},
        {"a bad block on the card",
         job("master", ERROR, report(Json{{"/p/Evento", failed("Input/output error", "source_read")}}, FAILED_STATE)),
         "Erro de leitura no cartão em DCIM/A.MOV — o cartão ou o leitor pode estar com defeito; tente outro leitor e "
         "use Retomar falha."},
        {"a destination that filled up",
         job("master", DISTRIBUTION_ERROR, primary, report(Json{{"/a/Evento", failed("No space", "destination_full")}}, FAILED_STATE)),
         "Destino /a/Evento ficou cheio durante a cópia de DCIM/A.MOV — libere espaço ou troque o destino e use Retomar "
         "falha."},
        {"a destination unplugged",
         job("master", DISTRIBUTION_ERROR, primary,
             report(Json{{"/a/Evento", failed("No such device", "destination_gone")}}, FAILED_STATE)),
         "Destino /a/Evento desconectado ou removido durante a cópia — reconecte o disco e use Retomar falha."},
        {"a failure without a known cause",
         job("master", CHECK_ERROR, primary, report(Json{{"/a/Evento", failed("Checagem final: arquivo ausente no destino")}}, FAILED_STATE)),
         "Checagem final: arquivo ausente no destino — DCIM/A.MOV em /a/Evento."},
        {"a run refused as a whole", job("master", ERROR, refused), "A origem está vazia. Não há arquivos para proteger."},
        {"a job that did not fail", job("master", CANCELLED, primary), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_present(c.job)["cause"], c.cause);
    }
}

// The time left covers every phase still to come, in the running phase's units.
TEST(WorkAhead, ThePhasesAfterTheCurrentOne) {
    // The figures are in the units of the running phase, so one later phase can weigh differently:
    // the check adds 1000 while the card is copied (2000 against 1000) but 3000 during
    // distribution. The last phase and a queued job have nothing ahead.
    struct Case {
        const char* name;
        std::string mode;
        JobState state;
        std::string_view stage;
        bool final_check;
        std::uint64_t ahead;
    };
    // 3000 bytes, one destination besides the primary folder; in direct mode two destinations.
    const std::vector<Case> cases = {
        {"the card's copy, then distribution and check", "master", INGESTING, STAGE_PRIMARY, true, 2000},
        {"the card's copy, then distribution", "master", INGESTING, STAGE_PRIMARY, false, 1000},
        {"paused on the card", "master", PAUSED, STAGE_PRIMARY, false, 1000},
        {"distributing, then the check", "master", DISTRIBUTING, STAGE_DISTRIBUTION, true, 3000},
        {"the last phase", "master", FINAL_CHECK, STAGE_CHECK, true, 0},
        {"a direct copy read once, then the second copy's check", "direct", DIRECT_COPY, STAGE_DIRECT, true, 2000},
        {"queued: no phase runs", "master", QUEUED, STAGE_QUEUE, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobRecord record = job(c.mode, c.state, Json::object());
        // A paused state does not say which phase was stopped, so the stage has to. Paused on the
        // primary copy must give the same 1000 as that copy running.
        record.stage = std::string(c.stage);
        // Replaces the 10 bytes set by job(), since the expected values are worked out for 3000.
        record.request.total_bytes = 3000;
        record.request.final_check = c.final_check;
        EXPECT_EQ(work_after_phase(record), c.ahead);
    }
}

// How long a finished job took and at what speed it read the card.
TEST(JobViewSpan, StartEndDurationAndAverageSpeedOfAFinishedJob) {
    JobRecord record = job("direct", VERIFIED, direct_set(VERIFIED_STATE, Json{{"/a/Evento", verified()}, {"/b/Evento", verified()}}));
    // 185,000 bytes over the 185 seconds between the report's two times make exactly 1000 bytes
    // per second, so no rounding enters the comparison.
    record.request.total_bytes = 185 * 1000;
    const Json view = _present(record);
    EXPECT_EQ(view["started"], "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(view["finished"], "2024-05-01T12:03:05+00:00");
    EXPECT_EQ(view["duration_s"], 185);
    EXPECT_EQ(view["average_bps"], 1000);
    // The report with its finish time stays in place and only the state changes. A job that is
    // running again must not show the end of an earlier run, and its duration and speed are null
    // rather than 0.
    record.state = DIRECT_COPY;
    const Json running = _present(record);
    EXPECT_EQ(running["finished"], "");
    EXPECT_TRUE(running["duration_s"].is_null());
    EXPECT_TRUE(running["average_bps"].is_null());
}

}  // namespace
}  // namespace veldan::workflow
