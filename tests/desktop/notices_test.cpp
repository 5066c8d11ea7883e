// What the windows say by themselves: the notice at a job's end and the question before the
// workspace closes.
#include "desktop/notices.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.hpp"
#include "workflow/job_record.hpp"
#include "workflow/manager.hpp"
#include "workflow/states.hpp"

namespace veldan::desktop {
namespace {

using core::Json;

Json view(bool safe_to_eject, Json destinations = Json::array({"/mnt/b"}), bool safe_to_format = false) {
    return Json{{"folder", "Casamento Ana"},
                {"safe_to_eject", safe_to_eject},
                {"safe_to_format", safe_to_format},
                {"destinations", std::move(destinations)}};
}

TEST(JobNotice, SaysWhatHappenedAndWhetherTheCardMayGo) {
    struct Case {
        workflow::JobState state;
        bool safe;
        std::string title;
        std::string body;
    };
    const Case cases[] = {
        {workflow::VERIFIED, true, "Backup verificado · pode retirar e formatar o cartão",
         "Casamento Ana: Todas as cópias foram conferidas."},
        {workflow::COPIED, true, "Backup copiado · pode retirar; não formate ainda",
         "Casamento Ana: Cópias concluídas; a checagem final ainda não foi feita."},
        // A direct copy whose card was not read back whole.
        {workflow::COPIED, false, "Backup copiado · NÃO retire o cartão",
         "Casamento Ana: Cópias concluídas; a checagem final ainda não foi feita."},
        {workflow::MASTER_VERIFIED, true, "Cópia principal verificada · pode retirar; não formate ainda",
         "Casamento Ana: A distribuição para os outros destinos continua sem o cartão."},
        {workflow::ERROR, false, "Backup com falha · NÃO retire o cartão",
         "Casamento Ana: A cópia do cartão falhou. Abra o VELDAN Zud Iriza para ver a causa e tentar de novo."},
        // The primary copy is verified: the card is free although the job failed.
        {workflow::DISTRIBUTION_ERROR, true, "Distribuição com falha · pode retirar; não formate ainda",
         "Casamento Ana: A cópia para os outros destinos falhou. Abra o VELDAN Zud Iriza para ver a causa e "
         "tentar de novo."},
        {workflow::CHECK_ERROR, false, "Checagem final com falha · NÃO retire o cartão",
         "Casamento Ana: A checagem final encontrou cópias com problema. Abra o VELDAN Zud Iriza para ver a causa "
         "e tentar de novo."},
        {workflow::CANCELLED, false, "Backup cancelado · NÃO retire o cartão",
         "Casamento Ana: A cópia foi cancelada antes de terminar."},
    };
    for (const auto& c : cases) {
        const auto notice = job_notice(c.state, view(c.safe, Json::array({"/mnt/b"}), c.state == workflow::VERIFIED));
        ASSERT_TRUE(notice.has_value()) << c.state;
        EXPECT_EQ(notice->title, c.title) << c.state;
        EXPECT_EQ(notice->body, c.body) << c.state;
        EXPECT_EQ(notice->urgent, !c.safe) << c.state << ": a card that must stay in keeps its notice on screen";
    }
}

TEST(JobNotice, NoneWhileWorkGoesOnOrWhenTheEndFollowsAtOnce) {
    for (const auto state : {workflow::QUEUED, workflow::INGESTING, workflow::DIRECT_COPY, workflow::PAUSED,
                             workflow::PENDING_DISTRIBUTION, workflow::DISTRIBUTING, workflow::PENDING_CHECK,
                             workflow::FINAL_CHECK, workflow::INTERRUPTED}) {
        EXPECT_FALSE(job_notice(state, view(false))) << state;
    }
    // Without other destinations the verified primary is the end: its own notice follows.
    EXPECT_FALSE(job_notice(workflow::MASTER_VERIFIED, view(true, Json::array())));
    EXPECT_FALSE(job_notice(workflow::MASTER_VERIFIED, Json{{"folder", "X"}, {"safe_to_eject", true}}));
}

TEST(JobNotice, AViewWithoutTheEjectVerdictKeepsTheCardIn) {
    const auto notice = job_notice(workflow::VERIFIED, Json{{"folder", "X"}});
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->urgent);
    EXPECT_NE(notice->title.find("NÃO retire"), std::string::npos) << notice->title;
}

TEST(CloseQuestion, WarnsOfInterruptedCopiesOnlyWhileWorkIsRunningOrWaiting) {
    testing::TempDir temp;
    workflow::WorkflowManager manager(temp / "data", false);
    auto job = std::make_unique<workflow::JobRecord>();
    job->id = "trabalho";
    job->state = workflow::VERIFIED;
    workflow::JobRecord& record = *job;
    manager.test_jobs().push_back(std::move(job));

    struct Case {
        workflow::JobState state;
        bool warns;
    };
    const Case cases[] = {
        {workflow::VERIFIED, false}, {workflow::CANCELLED, false}, {workflow::INTERRUPTED, false},
        {workflow::QUEUED, true},    {workflow::INGESTING, true},  {workflow::PAUSED, true},
        {workflow::PENDING_CHECK, true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(manager.test_lock());
            record.state = c.state;
        }
        const CloseQuestion ask = close_question(manager.busy());
        EXPECT_EQ(ask.question, "Fechar o VELDAN Zud Iriza?") << c.state;
        if (c.warns) {
            EXPECT_EQ(ask.detail,
                      "Há cópias em andamento ou na fila: elas serão interrompidas e retomadas quando o programa for "
                      "aberto de novo.")
                << c.state;
        } else {
            EXPECT_EQ(ask.detail, "") << c.state;
        }
    }
}

}  // namespace
}  // namespace veldan::desktop
