#include "devices/card_ejector.hpp"

namespace veldan::devices {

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

}  // namespace veldan::devices
