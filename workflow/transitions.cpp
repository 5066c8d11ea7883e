#include "workflow/transitions.hpp"

#include <stdexcept>

#include "core/errors.hpp"

namespace veldan::workflow {

namespace {

constexpr std::string_view STANDARD = "standard";
constexpr std::string_view STANDARD_PDF = "standard (PDF)";
constexpr std::string_view TO_DISTRIBUTION_QUEUE = "standard; id put on the distribution queue";
constexpr std::string_view RESTART_KEEPS_UPDATED = "not standard: saved, `updated` kept, no event";
constexpr std::string_view CLOSE_SETS_UPDATED = "not standard: `updated` set, saved, no event";

}  // namespace

const std::array<Transition, 43> TRANSITIONS = {{
    {.row = 1, .from_states = {}, .from = "none",
     .trigger = "the operator queues a request and it is accepted",
     .to = QUEUED, .stage = STAGE_QUEUE, .detail = DETAIL_QUEUED,
     .queue = QueueTarget::card,
     .also = "not standard: `updated` equals `created`; instead of the detail event, the queue-creation event "
             "and, when merging over different files, its warning; id put on the card queue"},
    {.row = 2, .from_states = {QUEUED}, .from = "QUEUED",
     .trigger = "the card worker takes the job in mode \"master\" and the same-source check passes",
     .to = INGESTING, .stage = STAGE_PRIMARY,
     .detail = "Copiando e verificando a mídia original na pasta principal.",
     .standard = true, .also = STANDARD},
    {.row = 3, .from_states = {QUEUED}, .from = "QUEUED",
     .trigger = "the card worker takes the job in mode \"direct\" and the same-source check passes",
     .to = DIRECT_COPY, .stage = STAGE_DIRECT,
     .detail = "Copiando diretamente do cartão; não retire o cartão antes de terminar.",
     .standard = true, .also = STANDARD},
    {.row = 4, .from_states = {INGESTING, PAUSED}, .from = "INGESTING or PAUSED",
     .trigger = "the primary copy's report has the state \"CONCLUÍDO E VERIFICADO\"",
     .to = MASTER_VERIFIED, .stage = STAGE_PRIMARY,
     .detail = "Pasta principal verificada por SHA-256. O cartão pode ser retirado.",
     .standard = true,
     .hash_event = "Todos os arquivos da origem conferidos na pasta principal. O cartão pode ser retirado.",
     .also = "standard, then a \"HASH\" event"},
    {.row = 5, .from_states = {MASTER_VERIFIED}, .from = "MASTER_VERIFIED",
     .trigger = "at once: the request has additional destinations",
     .to = PENDING_DISTRIBUTION, .stage = STAGE_DISTRIBUTION,
     .detail = "Cartão liberado; aguardando distribuição das cópias adicionais.",
     .standard = true, .queue = QueueTarget::distribution, .also = TO_DISTRIBUTION_QUEUE},
    {.row = 6, .from_states = {MASTER_VERIFIED}, .from = "MASTER_VERIFIED",
     .trigger = "at once: no additional destinations",
     .to = VERIFIED, .stage = STAGE_DONE,
     .detail = "Pasta principal verificada; operação concluída.",
     .standard = true, .pdf = true, .also = STANDARD_PDF},
    {.row = 7, .from_states = {INGESTING, PAUSED}, .from = "INGESTING or PAUSED",
     .trigger = "the primary copy's report state begins with \"CANCELADO\"",
     .to = CANCELLED, .stage = STAGE_PRIMARY,
     .detail = "Backup cancelado. Não retire o cartão sem conferir o material.",
     .standard = true, .also = STANDARD},
    {.row = 8, .from_states = {INGESTING, PAUSED}, .from = "INGESTING or PAUSED",
     .trigger = "the primary copy's report has any other state",
     .to = ERROR, .stage = STAGE_PRIMARY,
     .detail = "A pasta principal não passou na verificação. Não retire o cartão.",
     .standard = true, .also = STANDARD},
    {.row = 9, .from_states = {DIRECT_COPY, PAUSED}, .from = "DIRECT_COPY or PAUSED",
     .trigger = "every direct report is \"CONCLUÍDO E VERIFICADO\"",
     .to = VERIFIED, .stage = STAGE_DONE,
     .detail = "Todos os destinos conferidos. O cartão pode ser retirado.",
     .standard = true, .pdf = true, .also = STANDARD_PDF},
    {.row = 10, .from_states = {DIRECT_COPY, PAUSED}, .from = "DIRECT_COPY or PAUSED",
     .trigger = "every direct report is verified or pending, at least one pending, and the request's final check "
                "is on or the job carries `recheck`",
     .to = PENDING_CHECK, .stage = STAGE_CHECK,
     .detail = "Cópias gravadas; checagem final SHA-256 na fila.",
     .standard = true, .queue = QueueTarget::distribution, .also = TO_DISTRIBUTION_QUEUE},
    {.row = 11, .from_states = {DIRECT_COPY, PAUSED}, .from = "DIRECT_COPY or PAUSED",
     .trigger = "as row 10, but the final check is postponed and there is no `recheck`",
     .to = COPIED, .stage = STAGE_DONE, .detail = DETAIL_COPIED_CHECK_POSTPONED,
     .standard = true, .pdf = true, .also = STANDARD_PDF},
    {.row = 12, .from_states = {DIRECT_COPY, PAUSED}, .from = "DIRECT_COPY or PAUSED",
     .trigger = "not every report is verified or pending, and some report state begins with \"CANCELADO\"",
     .to = CANCELLED, .stage = STAGE_DIRECT,
     .detail = "Transferência interrompida; não retire o cartão sem conferir o material.",
     .standard = true, .also = STANDARD},
    {.row = 13, .from_states = {DIRECT_COPY, PAUSED}, .from = "DIRECT_COPY or PAUSED",
     .trigger = "not every report is verified or pending, and none was cancelled",
     .to = ERROR, .stage = STAGE_DIRECT,
     .detail = "Uma ou mais cópias falharam. Não retire o cartão antes de revisar o relatório.",
     .standard = true, .also = STANDARD},
    {.row = 14, .from_states = {QUEUED, INGESTING, DIRECT_COPY, MASTER_VERIFIED, PAUSED},
     .from = "whichever state the job holds while the card worker handles it",
     .trigger = "an error escapes the card pipeline: the same-source check refuses, or any other failure",
     .to = ERROR, .stage = STAGE_FAILURE, .detail = "Falha de operação: {kind}: {message}",
     .standard = true, .also = STANDARD},
    {.row = 15, .from_states = {PENDING_DISTRIBUTION}, .from = "PENDING_DISTRIBUTION",
     .trigger = "the distribution worker takes the job",
     .to = DISTRIBUTING, .stage = STAGE_DISTRIBUTION,
     .detail = "Distribuindo material da pasta principal; mídia original não é necessária.",
     .standard = true, .also = STANDARD},
    {.row = 16, .from_states = {DISTRIBUTING, PAUSED}, .from = "DISTRIBUTING or PAUSED",
     .trigger = "the distribution report is \"CONCLUÍDO E VERIFICADO\"",
     .to = VERIFIED, .stage = STAGE_DONE,
     .detail = "Pasta principal e todos os backups secundários verificados.",
     .standard = true, .pdf = true, .also = STANDARD_PDF},
    {.row = 17, .from_states = {DISTRIBUTING, PAUSED}, .from = "DISTRIBUTING or PAUSED",
     .trigger = "the distribution report is \"CONCLUÍDO · CHECAGEM PENDENTE\" and the final check is on or the job "
                "carries `recheck`",
     .to = FINAL_CHECK, .stage = STAGE_CHECK, .detail = DETAIL_FINAL_CHECK_RUNNING,
     .standard = true, .also = "standard; the final check runs at once in the same worker (rows 23 to 26)"},
    {.row = 18, .from_states = {DISTRIBUTING, PAUSED}, .from = "DISTRIBUTING or PAUSED",
     .trigger = "the distribution report is pending, the final check is postponed and there is no `recheck`",
     .to = COPIED, .stage = STAGE_DONE, .detail = DETAIL_COPIED_CHECK_POSTPONED,
     .standard = true, .pdf = true, .also = STANDARD_PDF},
    {.row = 19, .from_states = {DISTRIBUTING, PAUSED}, .from = "DISTRIBUTING or PAUSED",
     .trigger = "the distribution report state begins with \"CANCELADO\"",
     .to = CANCELLED, .stage = STAGE_DISTRIBUTION,
     .detail = "Distribuição cancelada. Pasta principal permanece verificada.",
     .standard = true, .also = STANDARD},
    {.row = 20, .from_states = {DISTRIBUTING, PAUSED}, .from = "DISTRIBUTING or PAUSED",
     .trigger = "the distribution report has any other state",
     .to = DISTRIBUTION_ERROR, .stage = STAGE_DISTRIBUTION,
     .detail = "A pasta principal permanece verificada, mas destinos secundários falharam.",
     .standard = true, .also = STANDARD},
    {.row = 21, .from_states = {PENDING_DISTRIBUTION, DISTRIBUTING, PAUSED},
     .from = "PENDING_DISTRIBUTION, DISTRIBUTING or PAUSED",
     .trigger = "an error escapes the distribution, the refusal of an incomplete primary manifest included",
     .to = DISTRIBUTION_ERROR, .stage = STAGE_DISTRIBUTION, .detail = "Falha ao distribuir: {kind}: {message}",
     .standard = true, .also = STANDARD},
    {.row = 22, .from_states = {PENDING_CHECK}, .from = "PENDING_CHECK",
     .trigger = "the distribution worker takes the job",
     .to = FINAL_CHECK, .stage = STAGE_CHECK, .detail = DETAIL_FINAL_CHECK_RUNNING,
     .standard = true, .also = STANDARD},
    {.row = 23, .from_states = {FINAL_CHECK, PAUSED}, .from = "FINAL_CHECK or PAUSED",
     .trigger = "a check engine is cancelled",
     .to = COPIED, .stage = STAGE_DONE, .detail = "Checagem final cancelada; cópias aguardando checagem.",
     .standard = true, .pdf = true, .also = "standard (PDF); the results of this check are discarded"},
    {.row = 24, .from_states = {FINAL_CHECK, PAUSED}, .from = "FINAL_CHECK or PAUSED",
     .trigger = "a check engine fails with an error",
     .to = CHECK_ERROR, .stage = STAGE_CHECK, .detail = "Falha na checagem final: {kind}: {message}",
     .standard = true, .also = STANDARD},
    {.row = 25, .from_states = {FINAL_CHECK, PAUSED}, .from = "FINAL_CHECK or PAUSED",
     .trigger = "the check ends with {failed} failed copies, {failed} > 0",
     .to = CHECK_ERROR, .stage = STAGE_CHECK,
     .detail = "Checagem final encontrou {failed} com problema. Use \"Retomar falha\" para copiar novamente.",
     .standard = true, .also = STANDARD},
    {.row = 26, .from_states = {FINAL_CHECK, PAUSED}, .from = "FINAL_CHECK or PAUSED",
     .trigger = "the check ends without a failed copy",
     .to = VERIFIED, .stage = STAGE_DONE,
     .detail = "Checagem final concluída: todas as cópias conferem por SHA-256.",
     .standard = true, .pdf = true, .hash_event = "Checagem final aprovada: {checked}.",
     .also = "first a \"HASH\" event, then standard (PDF)"},
    {.row = 27, .from_states = {INGESTING, DIRECT_COPY, DISTRIBUTING, FINAL_CHECK},
     .from = "INGESTING, DIRECT_COPY, DISTRIBUTING or FINAL_CHECK",
     .trigger = "the operator pauses and the job has at least one running engine",
     .to = PAUSED, .stage = {}, .detail = "Operação pausada pelo operador.",
     .standard = true, .also = "standard; the old state goes to `previous_state`"},
    {.row = 28, .from_states = {PAUSED}, .from = "PAUSED",
     .trigger = "the operator resumes",
     .to = std::nullopt, .stage = {}, .detail = "Operação retomada pelo operador.",
     .standard = true, .also = "standard; the state in `previous_state`, INGESTING if none"},
    {.row = 29, .from_states = {QUEUED, PENDING_DISTRIBUTION}, .from = "QUEUED or PENDING_DISTRIBUTION",
     .trigger = "the operator cancels",
     .to = CANCELLED, .stage = STAGE_CANCELLED,
     .detail = "Cancelado antes da execução; arquivos originais preservados.",
     .standard = true, .also = STANDARD},
    {.row = 30, .from_states = {PENDING_CHECK}, .from = "PENDING_CHECK",
     .trigger = "the operator cancels",
     .to = COPIED, .stage = STAGE_DONE,
     .detail = "Checagem final cancelada antes de iniciar; cópias aguardando checagem.",
     .standard = true, .pdf = true, .also = STANDARD_PDF},
    {.row = 31, .from_states = {COPIED}, .from = "COPIED",
     .trigger = "the operator asks to check now",
     .to = PENDING_CHECK, .stage = STAGE_CHECK, .detail = "Checagem final solicitada pelo operador.",
     .standard = true, .queue = QueueTarget::distribution, .also = TO_DISTRIBUTION_QUEUE},
    {.row = 32, .from_states = {DISTRIBUTION_ERROR, CHECK_ERROR},
     .from = "DISTRIBUTION_ERROR or CHECK_ERROR, mode \"master\", primary report \"CONCLUÍDO E VERIFICADO\", "
             "additional destinations present",
     .trigger = "the operator retries",
     .to = PENDING_DISTRIBUTION, .stage = STAGE_QUEUE,
     .detail = "Retomada da distribuição usando pasta principal verificada.",
     .standard = true, .queue = QueueTarget::distribution,
     .also = "standard; id put on the distribution queue; from CHECK_ERROR the job gets `recheck`"},
    {.row = 33, .from_states = {INTERRUPTED, ERROR, DISTRIBUTION_ERROR, CHECK_ERROR},
     .from = "INTERRUPTED, ERROR, DISTRIBUTION_ERROR or CHECK_ERROR in every other case, with the source path present",
     .trigger = "the operator retries",
     .to = QUEUED, .stage = STAGE_QUEUE, .detail = "Retomada solicitada; cópias existentes serão conferidas.",
     .standard = true, .queue = QueueTarget::card,
     .also = "standard; id put on the card queue; from CHECK_ERROR the job gets `recheck`"},
    {.row = 34, .from_states = {FINAL_CHECK, PENDING_CHECK, PAUSED},
     .from = "FINAL_CHECK, PENDING_CHECK, or PAUSED with stage \"checagem\"",
     .trigger = "the application starts",
     .to = PENDING_CHECK, .stage = STAGE_CHECK, .detail = "Checagem final retomada após reinício.",
     .queue = QueueTarget::distribution,
     .also = "not standard: saved, `updated` kept, no event; id put on the distribution queue"},
    {.row = 35, .from_states = {INGESTING, DIRECT_COPY, PAUSED},
     .from = "INGESTING, DIRECT_COPY, or PAUSED with a stage other than \"checagem\" and \"distribuição\"",
     .trigger = "the application starts",
     .to = INTERRUPTED, .stage = STAGE_SOURCE, .detail = "Interrompido: verifique o cartão antes de retomar.",
     .also = RESTART_KEEPS_UPDATED},
    {.row = 36, .from_states = {DISTRIBUTING, PENDING_DISTRIBUTION, PAUSED},
     .from = "DISTRIBUTING, PENDING_DISTRIBUTION, or PAUSED with stage \"distribuição\", and the primary report is "
             "\"CONCLUÍDO E VERIFICADO\"",
     .trigger = "the application starts",
     .to = PENDING_DISTRIBUTION, .stage = {}, .detail = {}, .queue = QueueTarget::distribution,
     .also = "not standard: saved, `updated` kept, no event; id put on the distribution queue"},
    {.row = 37, .from_states = {DISTRIBUTING, PENDING_DISTRIBUTION, PAUSED},
     .from = "as row 36, the primary report not verified",
     .trigger = "the application starts",
     .to = INTERRUPTED, .stage = {}, .detail = {}, .also = RESTART_KEEPS_UPDATED},
    {.row = 38, .from_states = {QUEUED}, .from = "QUEUED",
     .trigger = "the application starts",
     .to = QUEUED, .stage = {}, .detail = {}, .queue = QueueTarget::card, .also = "id put on the card queue"},
    {.row = 39, .from_states = ACTIVE_STATES,
     .from = "a state of `ACTIVE_STATES` still held after both workers stopped, with state FINAL_CHECK or stage "
             "\"checagem\"",
     .trigger = "the application closes",
     .to = PENDING_CHECK, .stage = STAGE_CHECK, .detail = "Checagem final interrompida no fechamento; será retomada.",
     .also = CLOSE_SETS_UPDATED},
    {.row = 40, .from_states = ACTIVE_STATES,
     .from = "a state of `ACTIVE_STATES` still held after both workers stopped, neither FINAL_CHECK nor with stage "
             "\"checagem\", in mode \"master\" with the primary report \"CONCLUÍDO E VERIFICADO\"",
     .trigger = "the application closes",
     .to = PENDING_DISTRIBUTION, .stage = STAGE_QUEUE, .detail = DETAIL_CLOSE_INTERRUPTED,
     .also = CLOSE_SETS_UPDATED},
    {.row = 41, .from_states = ACTIVE_STATES,
     .from = "a state of `ACTIVE_STATES` still held after both workers stopped, in every case not covered by rows "
             "39 and 40",
     .trigger = "the application closes",
     .to = INTERRUPTED, .stage = STAGE_SOURCE, .detail = DETAIL_CLOSE_INTERRUPTED,
     .also = CLOSE_SETS_UPDATED},
    // Row 20 would tell the operator the primary folder is still verified, and a retry would
    // distribute it again and fail the same way for ever.
    {.row = 42, .from_states = {DISTRIBUTING, PAUSED}, .from = "DISTRIBUTING or PAUSED",
     .trigger = "the distribution report holds files whose every copy failed on the primary copy itself: its bytes "
                "no longer match the card's hash, or it could not be read",
     .to = DISTRIBUTION_ERROR, .stage = STAGE_DISTRIBUTION,
     .detail = "A pasta principal deixou de estar verificada: a cópia principal de {files} não confere mais com o "
               "SHA-256 do cartão ou não pôde ser lida. Se o cartão ainda tiver esse material, reinsira-o e use "
               "\"Retomar falha\" para copiá-lo de novo; sem o cartão, essa cópia principal está danificada. Não "
               "formate nem reutilize o cartão.",
     .standard = true,
     .also = "standard; an \"ERRO\" event names each of those files first, and the same save marks their copies "
             "failed in the primary report"},
    // An interrupted job waits for the card and for the operator; withdrawing it is a cancel too.
    {.row = 43, .from_states = {INTERRUPTED}, .from = "INTERRUPTED",
     .trigger = "the operator cancels",
     .to = CANCELLED, .stage = {},
     .detail = "Trabalho interrompido cancelado pelo operador. Não retire o cartão sem conferir o material.",
     .standard = true, .also = STANDARD},
}};

const Transition& transition(Row row) { return TRANSITIONS.at(static_cast<std::size_t>(row) - 1); }

bool leaves(const Transition& row, JobState state) { return row.from_states.contains(state); }

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out(text);
    for (const auto& [name, value] : values) {
        const std::string marker = "{" + std::string(name) + "}";
        // Search on from past each inserted value, so a value holding a marker stays as it is.
        for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size())) {
            out.replace(at, marker.size(), value);
        }
    }
    return out;
}

std::string error_detail(const Transition& row, const std::exception& error) {
    return fill(row.detail, {{"kind", core::error_kind(error)}, {"message", error.what()}});
}

}  // namespace veldan::workflow
