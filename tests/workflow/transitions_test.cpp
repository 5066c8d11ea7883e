#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {
namespace {

TEST(StatesTest, GroupListsAgreeWithTheStateTable) {
    std::set<std::string_view> names;
    for (const auto& info : JOB_STATES) names.insert(info.name);
    EXPECT_EQ(names.size(), 16U);

    auto members = [](StateGroup group) {
        std::vector<JobState> found;
        for (const auto& info : JOB_STATES) {
            if (info.group == group) found.push_back(info.state);
        }
        return found;
    };
    EXPECT_EQ(members(StateGroup::active), std::vector<JobState>(ACTIVE_STATES.begin(), ACTIVE_STATES.end()));
    EXPECT_EQ(members(StateGroup::finished), std::vector<JobState>(FINISHED_STATES.begin(), FINISHED_STATES.end()));
    EXPECT_EQ(members(StateGroup::waiting), std::vector<JobState>(WAITING_STATES.begin(), WAITING_STATES.end()));
    EXPECT_EQ(members(StateGroup::none), (std::vector<JobState>{MASTER_VERIFIED, INTERRUPTED}));
}

// Stored and shown as these names; anything else names no state.
TEST(StatesTest, EachStateReadsBackFromItsName) {
    for (const auto& info : JOB_STATES) {
        EXPECT_EQ(state_name(info.state), info.name);
        EXPECT_EQ(parse_state(info.name), info.state) << info.name;
        EXPECT_EQ(core::Json(info.state), core::Json(std::string(info.name)));
    }
    EXPECT_EQ(parse_state("queued"), std::nullopt);
    EXPECT_EQ(parse_state(""), std::nullopt);
    EXPECT_FALSE(is_finished(std::string_view("verified")));
    EXPECT_TRUE(is_finished(std::string_view("VERIFIED")));
}

TEST(StatesTest, BusyMeansActiveOrWaiting) {
    EXPECT_TRUE(keeps_busy(PAUSED));
    EXPECT_TRUE(keeps_busy(PENDING_CHECK));
    EXPECT_FALSE(keeps_busy(INTERRUPTED));
    EXPECT_FALSE(keeps_busy(MASTER_VERIFIED));
    EXPECT_FALSE(keeps_busy(COPIED));
    EXPECT_FALSE(keeps_busy(std::string_view("queued")));
    EXPECT_TRUE(keeps_busy(std::string_view("PAUSED")));
}

// Each row's target, stage and detail as the operator must see them. An empty `to`, stage or
// detail means the row leaves it to the job (previous state, unchanged).
struct ExpectedRow {
    int row;
    std::string_view to;
    std::string_view stage;
    std::string_view detail;
};

constexpr std::string_view COPIED_TEXT =
    "Cópias gravadas. A primeira está verificada; a checagem das outras foi adiada. Use \"Checar cópias agora\" "
    "quando puder.";
constexpr std::string_view CHECKING = "Checagem final: relendo as cópias por SHA-256.";
constexpr std::string_view AT_CLOSE = "Interrompido no fechamento; retomada disponível.";

const ExpectedRow EXPECTED[] = {
    {1, "QUEUED", "fila", "Preparado para backup"},
    {2, "INGESTING", "principal", "Copiando e verificando a mídia original na pasta principal."},
    {3, "DIRECT_COPY", "direta", "Copiando diretamente do cartão; não retire o cartão antes de terminar."},
    {4, "MASTER_VERIFIED", "principal",
     "Pasta principal verificada por SHA-256. O cartão pode ser retirado."},
    {5, "PENDING_DISTRIBUTION", "distribuição", "Cartão liberado; aguardando distribuição das cópias adicionais."},
    {6, "VERIFIED", "concluído", "Pasta principal verificada; operação concluída."},
    {7, "CANCELLED", "principal", "Backup cancelado. Não retire o cartão sem conferir o material."},
    {8, "ERROR", "principal", "A pasta principal não passou na verificação. Não retire o cartão."},
    {9, "VERIFIED", "concluído", "Todos os destinos conferidos. O cartão pode ser retirado."},
    {10, "PENDING_CHECK", "checagem", "Cópias gravadas; checagem final SHA-256 na fila."},
    {11, "COPIED", "concluído", COPIED_TEXT},
    {12, "CANCELLED", "direta", "Transferência interrompida; não retire o cartão sem conferir o material."},
    {13, "ERROR", "direta", "Uma ou mais cópias falharam. Não retire o cartão antes de revisar o relatório."},
    {14, "ERROR", "falha", "Falha de operação: {kind}: {message}"},
    {15, "DISTRIBUTING", "distribuição",
     "Distribuindo material da pasta principal; mídia original não é necessária."},
    {16, "VERIFIED", "concluído", "Pasta principal e todos os backups secundários verificados."},
    {17, "FINAL_CHECK", "checagem", CHECKING},
    {18, "COPIED", "concluído", COPIED_TEXT},
    {19, "CANCELLED", "distribuição", "Distribuição cancelada. Pasta principal permanece verificada."},
    {20, "DISTRIBUTION_ERROR", "distribuição",
     "A pasta principal permanece verificada, mas destinos secundários falharam."},
    {21, "DISTRIBUTION_ERROR", "distribuição", "Falha ao distribuir: {kind}: {message}"},
    {22, "FINAL_CHECK", "checagem", CHECKING},
    {23, "COPIED", "concluído", "Checagem final cancelada; cópias aguardando checagem."},
    {24, "CHECK_ERROR", "checagem", "Falha na checagem final: {kind}: {message}"},
    {25, "CHECK_ERROR", "checagem",
     "Checagem final encontrou {failed} com problema. Use \"Retomar falha\" para copiar novamente."},
    {26, "VERIFIED", "concluído", "Checagem final concluída: todas as cópias conferem por SHA-256."},
    {27, "PAUSED", "", "Operação pausada pelo operador."},
    {28, "", "", "Operação retomada pelo operador."},
    {29, "CANCELLED", "cancelado", "Cancelado antes da execução; arquivos originais preservados."},
    {30, "COPIED", "concluído", "Checagem final cancelada antes de iniciar; cópias aguardando checagem."},
    {31, "PENDING_CHECK", "checagem", "Checagem final solicitada pelo operador."},
    {32, "PENDING_DISTRIBUTION", "fila", "Retomada da distribuição usando pasta principal verificada."},
    {33, "QUEUED", "fila", "Retomada solicitada; cópias existentes serão conferidas."},
    {34, "PENDING_CHECK", "checagem", "Checagem final retomada após reinício."},
    {35, "INTERRUPTED", "origem", "Interrompido: verifique o cartão antes de retomar."},
    {36, "PENDING_DISTRIBUTION", "", ""},
    {37, "INTERRUPTED", "", ""},
    {38, "QUEUED", "", ""},
    {39, "PENDING_CHECK", "checagem", "Checagem final interrompida no fechamento; será retomada."},
    {40, "PENDING_DISTRIBUTION", "fila", AT_CLOSE},
    {41, "INTERRUPTED", "origem", AT_CLOSE},
    {42, "DISTRIBUTION_ERROR", "distribuição",
     "A pasta principal deixou de estar verificada: a cópia principal de {files} não confere mais com o SHA-256 do "
     "cartão ou não pôde ser lida. Se o cartão ainda tiver esse material, reinsira-o e use \"Retomar falha\" para "
     "copiá-lo de novo; sem o cartão, essa cópia principal está danificada. Não formate nem reutilize o cartão."},
    {43, "CANCELLED", "", "Trabalho interrompido cancelado pelo operador. Não retire o cartão sem conferir o material."},
};

TEST(TransitionTableTest, EveryRowHasItsTargetStageAndDetail) {
    ASSERT_EQ(TRANSITIONS.size(), std::size(EXPECTED));
    for (const auto& expected : EXPECTED) {
        SCOPED_TRACE("row " + std::to_string(expected.row));
        const auto& row = TRANSITIONS.at(static_cast<std::size_t>(expected.row - 1));
        EXPECT_EQ(row.row, expected.row);
        EXPECT_EQ(row.to ? state_name(*row.to) : "", expected.to);
        EXPECT_EQ(row.stage, expected.stage);
        EXPECT_EQ(row.detail, expected.detail);
        EXPECT_FALSE(row.from.empty());
        EXPECT_FALSE(row.trigger.empty());
        EXPECT_FALSE(row.also.empty());
    }
}

TEST(TransitionTableTest, RowsNameOnlyKnownStatesAndStages) {
    for (const auto& row : TRANSITIONS) {
        SCOPED_TRACE("row " + std::to_string(row.row));
        if (!row.stage.empty()) {
            EXPECT_TRUE(is_stage(row.stage));
        }
        // Only the start-up and close repairs bypass the standard step, and only rows that
        // reach VERIFIED or COPIED through it write the PDF.
        EXPECT_EQ(row.standard, (row.row >= 2 && row.row <= 33) || row.row >= 42);
        EXPECT_EQ(row.pdf, row.standard && (row.to == VERIFIED || row.to == COPIED));
    }
}

TEST(TransitionTableTest, SideEffectsOfTheRowsThatHaveThem) {
    std::set<int> card, distribution;
    for (const auto& row : TRANSITIONS) {
        if (row.queue == QueueTarget::card) card.insert(row.row);
        if (row.queue == QueueTarget::distribution) distribution.insert(row.row);
    }
    EXPECT_EQ(card, (std::set<int>{1, 33, 38}));
    EXPECT_EQ(distribution, (std::set<int>{5, 10, 31, 32, 34, 36}));

    EXPECT_EQ(transition(Row::primary_verified).hash_event,
              "Todos os arquivos da origem conferidos na pasta principal. O cartão pode ser retirado.");
    EXPECT_EQ(transition(Row::check_passed).hash_event, "Checagem final aprovada: {checked}.");
    for (const auto& row : TRANSITIONS) {
        if (row.row != 4 && row.row != 26) {
            EXPECT_TRUE(row.hash_event.empty()) << row.row;
        }
    }
}

TEST(TransitionTableTest, LeavesAndRowNames) {
    EXPECT_TRUE(leaves(transition(Row::paused), FINAL_CHECK));
    EXPECT_FALSE(leaves(transition(Row::paused), PAUSED));
    for (const auto& info : JOB_STATES) EXPECT_FALSE(leaves(transition(Row::queued), info.state));
    for (const auto state : ACTIVE_STATES) EXPECT_TRUE(leaves(transition(Row::close_interrupted), state));
    // Each name stands for the row at its place in the table.
    EXPECT_EQ(transition(Row::queued).row, 1);
    EXPECT_EQ(transition(Row::check_passed).row, 26);
    EXPECT_EQ(transition(Row::primary_damaged).row, 42);
    EXPECT_EQ(transition(Row::interrupted_withdrawn).row, static_cast<int>(TRANSITIONS.size()));
}

TEST(TransitionTableTest, DetailsAreFilledWithTheErrorAndCounts) {
    EXPECT_EQ(error_detail(transition(Row::card_phase_failure), core::BackupInputError("A origem não existe.")),
              "Falha de operação: BackupInputError: A origem não existe.");
    EXPECT_EQ(error_detail(transition(Row::check_failure), std::system_error(ENOSPC, std::generic_category(), "/srv")),
              "Falha na checagem final: OSError: /srv: No space left on device");
    // A message that itself holds a marker is not filled in again.
    EXPECT_EQ(error_detail(transition(Row::distribution_failure), std::runtime_error("{kind}")), "Falha ao distribuir: runtime_error: {kind}");
    EXPECT_EQ(fill(transition(Row::check_found_failures).detail, {{"failed", "3 cópias"}}),
              "Checagem final encontrou 3 cópias com problema. Use \"Retomar falha\" para copiar novamente.");
    EXPECT_EQ(fill(transition(Row::check_passed).hash_event, {{"checked", "12 cópias conferidas"}}), "Checagem final aprovada: 12 cópias conferidas.");
}

}  // namespace
}  // namespace veldan::workflow
