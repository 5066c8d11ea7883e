#pragma once
// One mounted drive as the operator sees it when choosing a card or a destination.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace veldan::devices {

// A value: every field is filled once by the discovery and never changed afterwards.
// An unknown number stays empty rather than becoming 0, because 0 is a real disk and a
// real serial.
struct Volume {
    std::string root;  // "E:\"
    std::string label;
    std::string kind;
    std::optional<std::uint64_t> capacity;
    std::optional<std::uint64_t> free;
    std::optional<std::uint32_t> physical_disk;
    std::optional<std::uint32_t> volume_serial;

    bool operator==(const Volume&) const = default;
};

// The object the page receives for one volume. The page reads the size under both `total`
// and `capacity`, so both carry it; unknown numbers are null.
core::Json volume_object(const Volume& volume);

}  // namespace veldan::devices
