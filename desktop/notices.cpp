#include "desktop/notices.hpp"

#include <array>

#include "workflow/states.hpp"

namespace veldan::desktop {

namespace {

constexpr const char* CLOSE_QUESTION = "Fechar o VELDAN Zud Iriza?";
constexpr const char* CLOSE_BUSY_DETAIL =
    "Há cópias em andamento ou na fila: elas serão interrompidas e retomadas quando o programa for aberto de "
    "novo.";

constexpr const char* CARD_REUSABLE = " · pode retirar e formatar o cartão";
constexpr const char* CARD_FREE = " · pode retirar; não formate ainda";
constexpr const char* CARD_HELD = " · NÃO retire o cartão";
constexpr const char* UNSTORED_TITLE = "Falha ao gravar o trabalho";
constexpr const char* SEE_CAUSE = " Abra o VELDAN Zud Iriza para ver a causa e tentar de novo.";

struct NoticeText {
    workflow::JobState state;
    const char* title;
    const char* outcome;
    bool failure;
};

constexpr std::array<NoticeText, 7> NOTICES = {{
    {workflow::VERIFIED, "Backup verificado", "Todas as cópias foram conferidas.", false},
    {workflow::COPIED, "Backup copiado", "Cópias concluídas; a checagem final ainda não foi feita.", false},
    {workflow::MASTER_VERIFIED, "Cópia principal verificada",
     "A distribuição para os outros destinos continua sem o cartão.", false},
    {workflow::ERROR, "Backup com falha", "A cópia do cartão falhou.", true},
    {workflow::DISTRIBUTION_ERROR, "Distribuição com falha", "A cópia para os outros destinos falhou.", true},
    {workflow::CHECK_ERROR, "Checagem final com falha", "A checagem final encontrou cópias com problema.", true},
    {workflow::CANCELLED, "Backup cancelado", "A cópia foi cancelada antes de terminar.", false},
}};

}  // namespace

CloseQuestion close_question(bool busy) { return {CLOSE_QUESTION, busy ? CLOSE_BUSY_DETAIL : ""}; }

std::optional<JobNotice> job_notice(workflow::JobState state, const core::Json& view) {
    // Without other destinations the job is verified a moment later: one notice is enough.
    const auto destinations = view.find("destinations");
    if (state == workflow::MASTER_VERIFIED && (destinations == view.end() || destinations->empty())) return std::nullopt;
    const bool safe_to_eject = view.value("safe_to_eject", false);
    const char* card = !safe_to_eject ? CARD_HELD : view.value("safe_to_format", false) ? CARD_REUSABLE : CARD_FREE;
    for (const auto& notice : NOTICES) {
        if (notice.state != state) continue;
        std::string body = view.value("folder", std::string()) + ": " + notice.outcome;
        if (notice.failure) body += SEE_CAUSE;
        return JobNotice{std::string(notice.title) + card, std::move(body), !safe_to_eject};
    }
    return std::nullopt;
}

JobNotice unstored_notice(const std::string& failure) { return JobNotice{UNSTORED_TITLE, failure, true}; }

}  // namespace veldan::desktop
