#include "devices/volume.hpp"

namespace veldan::devices {
namespace {

template <typename Number>
core::Json number_or_null(const std::optional<Number>& value) {
    return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

core::Json volume_object(const Volume& volume) {
    core::Json object = core::Json::object();
    object["root"] = volume.root;
    object["label"] = volume.label;
    object["kind"] = volume.kind;
    object["total"] = number_or_null(volume.capacity);
    object["capacity"] = number_or_null(volume.capacity);
    object["free"] = number_or_null(volume.free);
    object["disk"] = number_or_null(volume.physical_disk);
    object["serial"] = number_or_null(volume.volume_serial);
    return object;
}

}  // namespace veldan::devices
