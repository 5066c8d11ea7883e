#include "desktop/envelope.hpp"

namespace veldan::desktop {

core::Json success_envelope(core::Json data) {
    core::Json envelope = core::Json::object();
    envelope["ok"] = true;
    envelope["data"] = std::move(data);
    return envelope;
}

core::Json failure_envelope(const std::string& message) {
    core::Json envelope = core::Json::object();
    envelope["ok"] = false;
    envelope["error"] = message;
    return envelope;
}

}  // namespace veldan::desktop
