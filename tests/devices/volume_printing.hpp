#pragma once
// Volumes shown field by field when an expectation about them fails.
#include <optional>
#include <ostream>

#include "devices/volume.hpp"

namespace veldan::devices {

template <typename Number>
void print_number(const std::optional<Number>& value, std::ostream* out) {
    if (value) {
        *out << *value;
    } else {
        *out << "null";
    }
}

inline void PrintTo(const Volume& volume, std::ostream* out) {
    *out << "{" << volume.root << " | " << volume.label << " | " << volume.kind << " | capacity ";
    print_number(volume.capacity, out);
    *out << " | free ";
    print_number(volume.free, out);
    *out << " | disk ";
    print_number(volume.physical_disk, out);
    *out << " | serial ";
    print_number(volume.volume_serial, out);
    *out << "}";
}

}  // namespace veldan::devices
