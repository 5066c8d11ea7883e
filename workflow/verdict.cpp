/*
 * Turns a job record and its per-folder status into the Portuguese sentences and tones that tell
 * an operator what to do with the card. verdict() takes the eject and format decisions as given
 * and only words them: keep_card_reason explains a card that must stay in, format_wait one that
 * may come out but not be reused. Copies are matched to their status by folder, and manifests that
 * could not be written are gathered from the reports of both sections. stop_cause works apart from
 * this, searching the same reports for the failure to show. Nothing here changes the job.
 */
#include "workflow/verdict.hpp"

#include <algorithm>

#include "engine/config.hpp"
#include "engine/copy_cause.hpp"
#include "engine/report_state.hpp"
#include "reports/pdf_report.hpp"
#include "reports/wording.hpp"
#include "workflow/job_copies.hpp"
#include "workflow/states.hpp"
#include "workflow/stored_report.hpp"

namespace veldan::workflow {

namespace {

using core::Json;
using reports::counted;
using reports::thousands;

// Lower case because it continues a sentence, after "e" or a semicolon. Being a string_view, it is
// wrapped in std::string before being joined with +.
constexpr std::string_view RETRY = "use Retomar falha";

// INTERRUPTED is left out on purpose: keep_card_reason gives it its own words, and stop_cause has
// to test for it separately.
bool stopped_on_failure(JobState state) {
    return state == ERROR || state == DISTRIBUTION_ERROR || state == CHECK_ERROR;
}

// A folder without a status entry gives an empty string, which equals none of the state names, so
// such a copy counts as neither verified, copied nor failed by name.
std::string copy_state(const Json& status, const std::string& folder) {
    const auto found = status.find(folder);
    return found == status.end() ? std::string() : found->value("state", "");
}

// Why the card must stay in, and in which tone.
std::pair<std::string, std::string_view> keep_card_reason(const JobRecord& job) {
    if (job.state == QUEUED) return {"aguardando na fila", TONE_WAIT};
    if (job.state == INGESTING || job.state == DIRECT_COPY) return {"cópia em andamento", TONE_WAIT};
    if (job.state == PAUSED) return {"cópia pausada", TONE_WAIT};
    if (job.state == INTERRUPTED) return {"trabalho interrompido; " + std::string(RETRY), TONE_BAD};
    if (job.state == CANCELLED) return {"trabalho cancelado antes de verificar as cópias", TONE_BAD};
    // Reached only when ejecting is refused. In mode "master" a distribution that failed after the
    // primary copy was verified leaves the card free to come out, so it does not get this answer.
    if (stopped_on_failure(job.state)) return {"o backup falhou", TONE_BAD};
    return {"cópias ainda não verificadas", TONE_WAIT};
}

// "1 de 2 cópias com falha".
std::string of_copies(std::size_t n, std::size_t total, std::string_view one, std::string_view many) {
    return thousands(n) + " de " + counted(total, one, many);
}

// Gives the first obstacle that applies, gravest first, so the order of the tests is the priority.
// Every path returns some text; verdict() relies on that, since an empty wait there means the card
// may be formatted.
std::string format_wait(const JobRecord& job, const std::vector<JobCopy>& copies, const Json& status,
                        std::size_t unsaved) {
    const auto count = [&](std::string_view state) {
        return static_cast<std::size_t>(std::count_if(copies.begin(), copies.end(), [&](const JobCopy& c) {
            return copy_state(status, c.folder) == state;
        }));
    };
    // Tested first because an audit can find a copy changed while its status still says VERIFIED;
    // the counts below would miss it.
    if (job.audit && job.audit->failed > 0) {
        return "não formate: a auditoria achou " +
               counted(job.audit->failed, "cópia alterada ou ausente", "cópias alteradas ou ausentes");
    }
    // Once the job stopped, a copy neither verified nor awaiting its check will not be made.
    const std::size_t failed =
        is_finished(job.state) ? copies.size() - count("VERIFIED") - count("COPIED") : count("ERROR");
    // With three copies, one VERIFIED, one COPIED and one without an entry, a finished job gives 3
    // - 1 - 1 = 1 failed, while a running job gives 0. The subtraction cannot wrap, as a copy has
    // one state at most.
    if (failed > 0) return "não formate: " + of_copies(failed, copies.size(), "cópia com falha", "cópias com falha");
    if (const std::size_t unchecked = count("COPIED")) {
        return "formate só depois da checagem: " +
               of_copies(unchecked, copies.size(), "cópia ainda sem checagem", "cópias ainda sem checagem");
    }
    if (unsaved > 0) {
        return "não formate ainda: manifesto não gravado em " +
               of_copies(unsaved, copies.size(), "pasta de backup", "pastas de backup");
    }
    // What remains is mostly work in progress: with one copy verified and one pending, the line
    // ends in "1 de 2 cópias verificadas".
    return "formate só quando todas as cópias estiverem verificadas: " +
           of_copies(count("VERIFIED"), copies.size(), "cópia verificada", "cópias verificadas");
}

}  // namespace

// A non-empty result also makes safe_to_format refuse the card, so a root dropped here would
// permit formatting too early. A report without the key, or with something other than an array
// there, adds nothing.
std::vector<std::string> unsaved_manifests(const JobRecord& job) {
    std::vector<std::string> roots;
    for (const StoredReport* section : {&job.master_report, &job.distribution_report}) {
        for (const Json* report : reports_of(**section)) {
            const auto unsaved = report->find(engine::UNSAVED_MANIFESTS);
            if (unsaved == report->end() || !unsaved->is_array()) continue;
            for (const auto& root : *unsaved) {
                if (root.is_string()) roots.push_back(root.get<std::string>());
            }
        }
    }
    return roots;
}

Json verdict(const JobRecord& job, const Json& status, bool may_eject, bool may_format) {
    const auto copies = job_copies(job, status);
    const auto unsaved = unsaved_manifests(job);
    std::size_t verified = 0;
    std::size_t waiting = 0;
    bool primary = false;
    for (const auto& copy : copies) {
        const auto state = copy_state(status, copy.folder);
        if (state == "VERIFIED") {
            ++verified;
            // Set only inside the VERIFIED branch, so a primary copy that exists but is not
            // verified is not named in the text.
            primary = primary || copy.primary;
        }
        if (state == "COPIED") ++waiting;
    }

    std::string card;
    std::string_view tone;
    std::string wait;
    // While the card must stay in, `wait` remains empty and may_format is not consulted. An empty
    // format_wait therefore means "may be reused" only together with TONE_OK.
    if (!may_eject) {
        const auto [reason, reason_tone] = keep_card_reason(job);
        card = "NÃO retire o cartão: " + reason;
        tone = reason_tone;
    } else {
        wait = may_format ? std::string() : format_wait(job, copies, status, unsaved.size());
        card = wait.empty() ? "Pode retirar e formatar o cartão" : "Pode retirar; " + wait;
        tone = wait.empty() ? TONE_OK : TONE_PARTIAL;
    }

    // Cannot wrap below zero: `primary` is true only if at least one copy was counted as verified.
    // Three verified copies including the primary read "principal + 2 destinos".
    const std::size_t others = verified - (primary ? 1 : 0);
    std::string where = primary ? "principal" : "";
    if (others > 0) where += (where.empty() ? "" : " + ") + counted(others, "destino", "destinos");
    std::string copies_text;
    // Must come before the comparison with copies.size(): with no copies at all, 0 equals 0 and
    // the text would claim that all are verified.
    if (verified == 0) {
        copies_text = "Nenhuma cópia verificada";
    } else if (verified == copies.size()) {
        copies_text = counted(verified, "cópia verificada", "cópias verificadas") + ": " + where;
    } else {
        copies_text = of_copies(verified, copies.size(), "cópia verificada", "cópias verificadas") + ": " + where;
    }
    if (waiting > 0) copies_text += " · " + counted(waiting, "cópia aguarda", "cópias aguardam") + " a checagem final";
    if (!unsaved.empty()) copies_text += " · manifesto não gravado em " + counted(unsaved.size(), "pasta", "pastas");
    // Takes precedence over `all` in copies_tone, so copies that are all VERIFIED still show the
    // bad tone once an audit found one divergent.
    const bool changed = job.audit && job.audit->failed > 0;
    if (changed) copies_text += " · auditoria: " + counted(job.audit->failed, "cópia divergente", "cópias divergentes");
    // The emptiness test keeps a job without copies from being shown as complete. When neither
    // `changed` nor `all` holds, copies_tone is an empty string.
    const bool all = !copies.empty() && verified == copies.size() && unsaved.empty();
    return Json{{"card", card},
                {"tone", tone},
                {"format_wait", wait},
                {"copies", copies_text},
                {"copies_tone", changed ? TONE_BAD : all ? TONE_OK : std::string_view()}};
}

namespace {

// What one failed copy tells, in the words of its cause; `card` when the copy was read from
// the card (else from the primary folder, `primary`).
std::string copy_failure_words(const CopyFailure& failure, const std::string& root, bool card,
                               const std::string& primary) {
    // `card` matters only for the two source causes, where it decides which device the operator is
    // told to look at; the destination causes name `root` instead.
    const std::string& file = failure.file;
    if (failure.cause == engine::CAUSE_SOURCE_GONE) {
        return card ? "Cartão desconectado durante a leitura de " + file + " — reconecte e tente de novo com Retomar falha."
                    : "Pasta principal " + primary + " ficou inacessível durante a leitura de " + file +
                          " — reconecte o disco e " + std::string(RETRY) + ".";
    }
    if (failure.cause == engine::CAUSE_SOURCE_READ) {
        return card ? "Erro de leitura no cartão em " + file +
                          " — o cartão ou o leitor pode estar com defeito; tente outro leitor e " + std::string(RETRY) + "."
                    : "Erro de leitura na pasta principal em " + file + " — confira o disco e " + std::string(RETRY) + ".";
    }
    if (failure.cause == engine::CAUSE_DESTINATION_FULL) {
        return "Destino " + root + " ficou cheio durante a cópia de " + file + " — libere espaço ou troque o destino e " +
               std::string(RETRY) + ".";
    }
    if (failure.cause == engine::CAUSE_DESTINATION_GONE) {
        return "Destino " + root + " desconectado ou removido durante a cópia — reconecte o disco e " +
               std::string(RETRY) + ".";
    }
    // Any other cause falls back to the recorded error text, followed by the file and the folder,
    // without advice on what to do.
    return failure.error + " — " + file + " em " + root + ".";
}

// The refusal of a whole run, when the report holds its numbers.
std::string run_failure_words(const Json& failure) {
    // Empty for every other cause, which lets stop_cause go on searching.
    if (failure.value("cause", "") != engine::CAUSE_DESTINATION_FULL) return {};
    const auto free = failure.value("free", std::uint64_t{0});
    const auto needed = failure.value("needed", std::uint64_t{0});
    // The shortfall is guarded because the numbers are unsigned: needed 500 and free 200 give 300,
    // but needed 200 and free 500 give 0 instead of a huge wrapped value.
    return "Destino " + failure.value("folder", "") + " cheio: faltam " +
           reports::human(static_cast<double>(needed > free ? needed - free : 0)) + " (livres " +
           reports::human(static_cast<double>(free)) + ", necessários " + reports::human(static_cast<double>(needed)) +
           ") — libere espaço ou troque o destino e " + std::string(RETRY) + ".";
}

}  // namespace

// Within a section the search goes from a refused run, to the first failed copy, to the last
// warning of a refused report, and stops at the first text found. The master section is exhausted
// before the distribution is looked at, so a card failure is told ahead of a later one.
std::string stop_cause(const JobRecord& job) {
    if (!stopped_on_failure(job.state) && job.state != INTERRUPTED) return {};
    for (const StoredReport* section : {&job.master_report, &job.distribution_report}) {
        // The card is read in the first section; the distribution reads the primary folder.
        const bool card = section == &job.master_report;
        for (const Json* report : reports_of(**section)) {
            const auto failure = report->find("failure");
            if (failure != report->end() && failure->is_object()) {
                if (auto words = run_failure_words(*failure); !words.empty()) return words;
            }
        }
        for (const FolderCounts& counts : section->counts()) {
            if (counts.first_failure) return copy_failure_words(*counts.first_failure, counts.root, card, job.request.primary);
        }
        for (const Json* report : reports_of(**section)) {
            const auto warnings = report->find("warnings");
            const engine::ReportState state = engine::report_state(*report);
            const bool refused =
                state == engine::ReportState::input_failure || state == engine::ReportState::internal_error;
            // Warnings count as a cause only when the report's state says the run was refused;
            // elsewhere they may accompany a run that went on. The emptiness test must precede
            // back(), which is undefined on an empty array.
            if (refused && warnings != report->end() && warnings->is_array() && !warnings->empty() &&
                warnings->back().is_string()) {
                return warnings->back().get<std::string>();
            }
        }
    }
    return {};
}

}  // namespace veldan::workflow
