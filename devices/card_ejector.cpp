#include "devices/card_ejector.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.hpp"

namespace veldan::devices {
namespace {

constexpr std::array<std::string_view, 3> ALLOWED_BUSES = {"SD", "MMC", "USB"};

}  // namespace

core::Json eject_request_object(const EjectRequest& request) {
    core::Json object = core::Json::object();
    object["requested"] = true;
    object["method"] = request.method;
    object["device"] = request.device;
    object["bus"] = request.bus;
    if (request.method == "pnp") object["node"] = request.node;
    object["message"] = request.message;
    return object;
}

bool ejectable_bus(const std::string& bus) {
    return std::find(ALLOWED_BUSES.begin(), ALLOWED_BUSES.end(), bus) != ALLOWED_BUSES.end();
}

// The operator can still eject such a reader through the system; the bus it sits on means
// nothing to a person holding the card.
EjectError blocked_bus() {
    return EjectError("Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo.");
}

void check_identity(const DeviceIdentity& identity) {
    if (!ejectable_bus(core::upper(identity.bus_type)) || identity.pnp_device_id.empty()) {
        throw EjectError("Identificação PnP não autorizada para ejeção.");
    }
}

}  // namespace veldan::devices
