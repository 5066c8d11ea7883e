#include "devices/windows_ejection.hpp"

#include <array>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "devices/disk_identity.hpp"
#include "devices/probing_suspension.hpp"

namespace veldan::devices {
namespace {

using namespace std::chrono_literals;

// Something has the drive open: worth asking again, never a reason to take the medium instead.
constexpr std::array<std::uint32_t, 4> IN_USE_VETOES = {2, 3, 4, 5};
// Controllers, hubs and system nodes: above a card reader, nothing here may be ejected.
constexpr std::array<std::string_view, 7> FORBIDDEN_PREFIXES = {
    "PCI\\", "ACPI\\", "ROOT\\", "HTREE\\", "USB\\ROOT_HUB", "SWD\\", "STORAGE\\VOLUME",
};
constexpr std::uint32_t CM_DEVCAP_REMOVABLE = 0x4;
constexpr int MAX_NODES = 8;
constexpr int EJECT_ATTEMPTS = 3;
constexpr std::chrono::milliseconds EJECT_RETRY_WAIT = 600ms;
constexpr int LOCK_TRIES = 16;
constexpr std::chrono::milliseconds LOCK_RETRY_WAIT = 250ms;
constexpr std::chrono::milliseconds PROBE_TIME_LIMIT = 20s;

// Indexed by Windows' veto type.
constexpr std::array<std::string_view, 14> VETO_REASONS = {
    "motivo não informado pelo Windows",
    "dispositivo legado",
    "há arquivos aguardando fechamento",
    "um aplicativo está usando a unidade",
    "um serviço do Windows está usando a unidade",
    "há arquivos ou pastas abertos na unidade",
    "o próprio dispositivo recusou",
    "o driver recusou",
    "este nó do dispositivo não aceita ejeção direta",
    "energia insuficiente",
    "o dispositivo não pode ser desativado",
    "driver legado",
    "permissões insuficientes",
    "o dispositivo já foi removido",
};

// The upper-case first character of `text` when it is a letter A to Z in either case; empty
// otherwise, so that no other character is ever taken for a drive.
std::string leading_drive_letter(std::string_view text) {
    if (text.empty()) return {};
    const char first = text.front();
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return {};
    return core::upper(text.substr(0, 1));
}

template <typename Range, typename Value>
bool contains(const Range& range, const Value& value) {
    for (const auto& item : range) {
        if (item == value) return true;
    }
    return false;
}


bool in_use(std::uint32_t veto_type) { return contains(IN_USE_VETOES, veto_type); }

bool forbidden_node(const std::string& id) {
    const std::string upper_id = core::upper(id);
    for (const std::string_view prefix : FORBIDDEN_PREFIXES) {
        if (upper_id.starts_with(prefix)) return true;
    }
    return false;
}

EjectError probe_unconfirmed() {
    return EjectError("Não foi possível confirmar o dispositivo pelo Windows. Faça a ejeção manual.");
}

// One line, so that PowerShell takes it whole after -Command. Only the disk number, a decimal
// integer, is put into it. Single quotes keep the literals free of double quotes, which would
// have to survive the process's command line.
std::string probe_script(std::uint32_t disk) {
    const std::string number = std::to_string(disk);
    return "$ErrorActionPreference = 'Stop'; "
           "$disk = Get-Disk -Number " + number + " -ErrorAction Stop; "
           "$drive = Get-CimInstance -ClassName Win32_DiskDrive -Filter 'Index = " + number + "' -ErrorAction Stop; "
           "if (-not $drive) { throw 'Disco PnP não encontrado' }; "
           "[pscustomobject]@{ BusType = [string]$disk.BusType; PNPDeviceID = [string]$drive.PNPDeviceID; "
           "Model = [string]$drive.Model } | ConvertTo-Json -Compress";
}

// A text member of the probe's answer; empty when the answer is no object or the member is
// missing or not a text.
std::string text_member(const core::Json& answer, const char* name) {
    if (!answer.is_object()) return {};
    const auto found = answer.find(name);
    if (found == answer.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

EjectRequest accepted(const DeviceIdentity& identity, std::string method, std::string node, std::string message) {
    return EjectRequest{std::move(method), identity.model, identity.bus_type, std::move(node), std::move(message)};
}

}  // namespace

std::string drive_letter(const std::string& source) {
    const std::string letter = leading_drive_letter(source);
    if (letter.empty() || source.size() < 3 || source[1] != ':' || (source[2] != '\\' && source[2] != '/')) {
        throw EjectError("Ejeção disponível apenas para cartão/unidade com letra local no Windows.");
    }
    return letter;
}

std::string veto_text(std::uint32_t veto_type, const std::string& veto_name) {
    if (veto_type >= VETO_REASONS.size()) return "veto " + std::to_string(veto_type);
    std::string text(VETO_REASONS[veto_type]);
    // Only an application or a service is worth naming; other vetoes name devices or drivers.
    if ((veto_type == 3 || veto_type == 4) && !veto_name.empty()) text += ": " + veto_name;
    return text;
}

void release_own_handles(EjectPlatform& platform, std::string_view letter) {
    const std::string drive = leading_drive_letter(letter);
    if (drive.empty() || leading_drive_letter(platform.current_directory()) != drive) return;
    std::string target = platform.environment_variable("SystemRoot").value_or("");
    if (target.empty()) target = platform.home_folder();
    if (!target.empty()) platform.set_current_directory(target);
}

DeviceIdentity probe_removable_disk(DrivePlatform& drives, EjectPlatform& platform, const std::string& source) {
    const std::string letter = drive_letter(source);
    const std::optional<std::uint32_t> disk = disk_number(drives, letter);
    if (!disk) throw EjectError("O Windows não identificou o disco físico. Faça a ejeção manual.");

    const ProcessRun run = platform.run_powershell({"-NoProfile", "-NonInteractive", "-Command", probe_script(*disk)},
                                                   PROBE_TIME_LIMIT);
    if (!run.started || run.timed_out || run.exit_code != 0) throw probe_unconfirmed();
    core::Json answer;
    try {
        answer = core::json_parse(core::trim(run.output));
    } catch (const core::Json::exception&) {
        throw probe_unconfirmed();
    }

    const std::string bus = core::upper(core::trim(text_member(answer, "BusType")));
    const std::string device_id = core::trim(text_member(answer, "PNPDeviceID"));
    if (!ejectable_bus(bus) || device_id.empty()) throw blocked_bus();
    return DeviceIdentity{*disk, bus, device_id, text_member(answer, "Model"), letter};
}

std::optional<RemovableNode> find_removable_node(EjectPlatform& platform, const std::string& device_id) {
    const NodeLookup located = platform.locate_node(device_id);
    if (located.status != 0) {
        throw EjectError("Dispositivo PnP não encontrado (código " + std::to_string(located.status) +
                         "). Faça a ejeção manual.");
    }
    DeviceNode node = located.node;
    for (int examined = 1;; ++examined) {
        const std::optional<std::string> id = platform.node_id(node);
        if (!id || id->empty() || forbidden_node(*id)) return std::nullopt;
        const std::optional<std::uint32_t> capabilities = platform.node_capabilities(node);
        if (capabilities && (*capabilities & CM_DEVCAP_REMOVABLE) != 0) return RemovableNode{node, *id};
        if (examined == MAX_NODES) return std::nullopt;
        const std::optional<DeviceNode> parent = platform.parent_node(node);
        if (!parent) return std::nullopt;
        node = *parent;
    }
}

EjectRequest request_pnp_eject(EjectPlatform& platform, const DeviceIdentity& identity, const EjectWait& wait) {
    check_identity(identity);
    release_own_handles(platform, identity.letter);
    const ProbingSuspension suspension = suspend_probing(identity.letter);

    if (const std::optional<RemovableNode> target = find_removable_node(platform, identity.pnp_device_id)) {
        EjectAnswer answer;
        for (int attempt = 0; attempt < EJECT_ATTEMPTS; ++attempt) {
            answer = platform.request_device_eject(target->node);
            if (answer.result == 0 && answer.veto_type == 0) {
                return accepted(identity, "pnp", target->id, "Windows aceitou a remoção segura do dispositivo.");
            }
            if (!in_use(answer.veto_type)) break;
            wait(EJECT_RETRY_WAIT);
        }
        // Taking the medium from under an open file is exactly what must not happen.
        if (in_use(answer.veto_type)) {
            throw EjectError("Windows recusou a ejeção: " + veto_text(answer.veto_type, answer.veto_name) +
                             ". Feche janelas do Explorador, visualizadores e editores que usam o cartão e tente "
                             "novamente.");
        }
    }
    eject_media(platform, identity.letter, wait);
    return accepted(identity, "media", "", "Mídia desmontada e ejetada pelo Windows.");
}

void eject_media(EjectPlatform& platform, std::string_view letter, const EjectWait& wait) {
    const std::string drive = leading_drive_letter(letter);
    std::unique_ptr<EjectVolume> volume = drive.empty() ? nullptr : platform.open_volume("\\\\.\\" + drive + ":");
    if (!volume) {
        throw EjectError("Não foi possível abrir a unidade para ejeção. Feche janelas e programas que usam o cartão.");
    }
    volume->flush();
    // The lock fails while any file on the volume is open; that is the safety of this path.
    bool locked = false;
    for (int tries = 0; tries < LOCK_TRIES && !locked; ++tries) {
        locked = volume->lock();
        if (!locked) wait(LOCK_RETRY_WAIT);
    }
    if (!locked) {
        throw EjectError("Windows recusou a ejeção: há arquivos ou pastas abertos no cartão. Feche o Explorador de "
                         "Arquivos, visualizadores e editores que usam a unidade e tente novamente.");
    }
    if (!volume->dismount()) {
        throw EjectError("Windows não desmontou o volume. Use \"Remover hardware com segurança\" na bandeja do "
                         "sistema.");
    }
    // Some readers never prevented removal and refuse to be told; the ejection below answers.
    volume->allow_removal();
    if (!volume->eject_media()) {
        throw EjectError("O leitor não aceitou a ejeção da mídia. Use \"Remover hardware com segurança\" na bandeja "
                         "do sistema.");
    }
}

WindowsCardEjector::WindowsCardEjector(DrivePlatform& drives, EjectPlatform& platform, EjectWait wait)
    : drives_(drives), platform_(platform), wait_(std::move(wait)) {}

bool WindowsCardEjector::names_windows() const { return true; }

std::string WindowsCardEjector::drive_of(const std::string& source) { return drive_letter(source); }

std::string WindowsCardEjector::drive_name(const std::string& drive) { return drive + ":"; }

DeviceIdentity WindowsCardEjector::probe_removable_disk(const std::string& source) {
    return devices::probe_removable_disk(drives_, platform_, source);
}

std::vector<std::uint32_t> WindowsCardEjector::disks_removed_with(const DeviceIdentity& identity) {
    return {identity.disk_number};
}

EjectRequest WindowsCardEjector::request_eject(const DeviceIdentity& identity) {
    return request_pnp_eject(platform_, identity, wait_);
}

bool WindowsCardEjector::drive_present(const std::string& drive) { return platform_.root_exists(drive + ":\\"); }

}  // namespace veldan::devices
