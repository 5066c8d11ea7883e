#include "desktop/boot.hpp"

#include <algorithm>
#include <string>

#include "devices/drives.hpp"

namespace veldan::desktop {

namespace {

core::Json detail(std::string text) {
    core::Json result = core::Json::object();
    result["detail"] = std::move(text);
    return result;
}

}  // namespace

core::Json boot_step(const workflow::WorkflowManager& manager, std::string_view phase) {
    if (phase == "interface") return detail("HTML e estilos carregados");
    if (phase == "banco") {
        const std::string result = manager.check_database();
        if (result != "ok") throw BootError("Falha na verificação do banco de dados: " + result);
        return detail("Histórico SQLite íntegro");
    }
    if (phase == "fila") return detail(std::to_string(manager.job_count()) + " operações restauradas do histórico");
    if (phase == "dispositivos") {
        return detail(std::to_string(devices::connected_volumes().size()) + " unidades detectadas");
    }
    if (phase == "motor") {
        if (!manager.workers_running()) throw BootError("Motor de filas não foi inicializado corretamente");
        return detail("Cópia prioritária e distribuição ativas");
    }
    if (phase == "pronto") return detail("Pronto para operação");
    throw BootError("Etapa de inicialização desconhecida");
}

}  // namespace veldan::desktop
