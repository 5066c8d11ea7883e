// The ejection guard: whether this job's card may leave now, whether the medium in the drive is
// still the card that was verified, and whether the drive really went away afterwards. The
// system has the last word: a refusal is reported, never overridden.
#include "workflow/card_ejection.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "devices/drives.hpp"
#include "workflow/manager.hpp"
#include "workflow/prepare.hpp"
#include "workflow/states.hpp"
#include "workflow/views.hpp"

namespace veldan::workflow {
namespace {

constexpr std::string_view NOT_FOUND = "Trabalho não encontrado.";
constexpr std::string_view NOT_VERIFIED = "A cópia principal ainda não está verificada; ejeção bloqueada.";
constexpr std::string_view NEEDED_ELSEWHERE =
    "Outro backup pendente/ativo depende desta mídia. Conclua ou cancele antes de ejetar.";
constexpr std::string_view OTHER_MEDIUM = "A mídia conectada não corresponde ao cartão verificado. Ejeção bloqueada.";
constexpr std::string_view DISK_CHANGED = "O disco físico conectado mudou. Ejeção bloqueada.";
constexpr std::string_view REFUSED_EVENT = "Ejeção recusada: ";
constexpr std::string_view RESULT_EVENT = "Resultado da solicitação de ejeção segura.";

// The drive root is tested this many times, this far apart: about six seconds in all.
constexpr int CONFIRMATION_TESTS = 24;
constexpr std::chrono::milliseconds CONFIRMATION_INTERVAL{250};

std::string confirmed(const std::string& drive_name) {
    return "Ejeção confirmada: a unidade " + drive_name + " não está mais montada. O cartão pode ser retirado.";
}

std::string still_visible(const devices::CardEjector& ejector) {
    return ejector.names_windows()
               ? "Windows aceitou o pedido, mas a unidade ainda aparece. NÃO retire o cartão; confirme a remoção "
                 "segura pelo Windows."
               : "O sistema aceitou o pedido, mas a unidade ainda aparece. NÃO retire o cartão; confirme a remoção "
                 "segura pelo sistema.";
}

// Jobs that still read the card: queued, copying it, or waiting to copy it again. A job paused
// while it distributes or checks reads the primary folder and the destinations instead.
bool reads_the_card(const JobRecord& job) {
    if (job.state == PAUSED) return job.stage != STAGE_DISTRIBUTION && job.stage != STAGE_CHECK;
    return job.state == QUEUED || job.state == INGESTING || job.state == DIRECT_COPY || job.state == INTERRUPTED;
}

std::optional<std::string> drive_or_none(devices::CardEjector& ejector, const std::string& source) {
    try {
        return ejector.drive_of(source);
    } catch (const core::EjectError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> recorded_disk(const JobRecord& job) {
    return job.request.source_volume ? job.request.source_volume->disk : std::nullopt;
}

}  // namespace

EjectionSystem host_ejection_system() {
    return EjectionSystem{devices::host_card_ejector(), [] { return devices::connected_volumes(); },
                          [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

core::Json WorkflowManager::eject_card(const std::string& id) {
    EjectionSystem system = host_ejection_system();
    return eject_card(id, system);
}

core::Json WorkflowManager::eject_card(const std::string& id, EjectionSystem& system) {
    // Held to the last event: no job can be queued from this card, or change state, meanwhile.
    std::lock_guard guard(lock);
    const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const auto& job) { return job->id == id; });
    if (found == jobs.end()) throw core::EjectError(std::string(NOT_FOUND));
    const JobRecord& job = **found;
    if (!safe_to_eject(job)) throw core::EjectError(std::string(NOT_VERIFIED));

    devices::CardEjector& ejector = system.ejector;
    const std::string drive = ejector.drive_of(job.request.source);
    const std::optional<std::int64_t> disk = recorded_disk(job);
    const auto another_job_needs = [&](const std::function<bool(const JobRecord&)>& on_this_medium) {
        return std::any_of(jobs.begin(), jobs.end(), [&](const auto& other) {
            return other->id != job.id && reads_the_card(*other) && on_this_medium(*other);
        });
    };
    if (another_job_needs([&](const JobRecord& other) {
            return drive_or_none(ejector, other.request.source) == drive || (disk && recorded_disk(other) == disk);
        })) {
        throw core::EjectError(std::string(NEEDED_ELSEWHERE));
    }

    if (job.request.source_volume && job.request.source_volume->serial) {
        const auto now = _source_volume_identity(job.request.source, system.volumes());
        if (!now || now->serial != job.request.source_volume->serial) throw core::EjectError(std::string(OTHER_MEDIUM));
    }

    const devices::DeviceIdentity identity = ejector.probe_removable_disk(job.request.source);
    if (disk && *disk != static_cast<std::int64_t>(identity.disk_number)) {
        throw core::EjectError(std::string(DISK_CHANGED));
    }
    // A reader with several slots takes the cards in its other slots with it.
    const std::vector<std::uint32_t> removed = ejector.disks_removed_with(identity);
    if (another_job_needs([&](const JobRecord& other) {
            const auto other_disk = recorded_disk(other);
            return other_disk && std::find(removed.begin(), removed.end(), *other_disk) != removed.end();
        })) {
        throw core::EjectError(std::string(NEEDED_ELSEWHERE));
    }

    devices::EjectRequest request;
    try {
        request = ejector.request_eject(identity);
    } catch (const core::EjectError& refusal) {
        db.event(id, LEVEL_WARNING, std::string(REFUSED_EVENT) + refusal.what());
        throw;
    }

    bool gone = false;
    for (int test = 0; test < CONFIRMATION_TESTS && !gone; ++test) {
        gone = !ejector.drive_present(drive);
        if (!gone) system.wait(CONFIRMATION_INTERVAL);
    }
    core::Json result = devices::eject_request_object(request);
    result["completed"] = gone;
    result["message"] = gone ? confirmed(ejector.drive_name(drive)) : still_visible(ejector);
    db.event(id, LEVEL_INFO, RESULT_EVENT, {}, {}, result);
    return result;
}

}  // namespace veldan::workflow
