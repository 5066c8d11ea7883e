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

std::string quick_check(const workflow::WorkflowManager& manager) {
    return manager.db.connection([](workflow::Connection& db) {
        auto statement = db.prepare("PRAGMA quick_check");
        return statement.step() ? statement.text(0) : std::string();
    });
}

}  // namespace

core::Json boot_step(const workflow::WorkflowManager& manager, std::string_view phase) {
    if (phase == "interface") return detail("HTML e estilos carregados");
    if (phase == "banco") {
        const std::string result = quick_check(manager);
        if (result != "ok") throw BootError("Falha na verificação do banco de dados: " + result);
        return detail("Histórico SQLite íntegro");
    }
    if (phase == "fila") return detail(std::to_string(manager.job_count()) + " operações restauradas do histórico");
    if (phase == "dispositivos") {
        return detail(std::to_string(devices::connected_volumes().size()) + " unidades detectadas");
    }
    if (phase == "motor") {
        // A worker that has been joined is gone; a joinable one has not been stopped.
        const auto& workers = manager._workers;
        const bool running = workers.size() >= 2 &&
                             std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w.joinable(); });
        if (!running) throw BootError("Motor de filas não foi inicializado corretamente");
        return detail("Cópia prioritária e distribuição ativas");
    }
    if (phase == "pronto") return detail("Pronto para operação");
    throw BootError("Etapa de inicialização desconhecida");
}

}  // namespace veldan::desktop
