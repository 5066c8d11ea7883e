#pragma once
// A small card and two empty destination folders in a fresh temporary folder, with the page's
// request object for them. Tests change the object and the tree to make their case.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_linux_system.hpp"
#include "support/temp_dir.hpp"

namespace veldan::workflow::testing {

class RequestTree {
public:
    // No volume to record and no shared-disk warning: those have tests of their own.
    devices::NoDrives no_drives;
    veldan::testing::TempDir tree;
    const std::filesystem::path card = tree / "card";
    const std::filesystem::path primary = tree / "principal";
    const std::filesystem::path usb = tree / "usb";

    // Sizes of the card's files, in scan order.
    static constexpr std::uint64_t CARD_BYTES = 4 + 6 + 1;

    RequestTree() {
        veldan::testing::write_file(card / "DCIM" / "100CANON" / "IMG_0001.JPG", "aaaa");
        veldan::testing::write_file(card / "DCIM" / "100CANON" / "IMG_0002.JPG", "bbbbbb");
        veldan::testing::write_file(card / "MISC" / "info.txt", "x");
        std::filesystem::create_directories(primary);
        std::filesystem::create_directories(usb);
    }

    static std::vector<std::string> card_files() {
        return {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG", "MISC/info.txt"};
    }

    // Mode "master" into the primary folder and the USB folder, event folder "Evento".
    core::Json request() const {
        return core::Json{{"source", card.string()},
                          {"folder", "Evento"},
                          {"mode", "master"},
                          {"primary", primary.string()},
                          {"destinations", core::Json::array({usb.string()})}};
    }

    std::filesystem::path folder(const std::string& relative) const {
        const std::filesystem::path path = tree / relative;
        std::filesystem::create_directories(path);
        return path;
    }
};

}  // namespace veldan::workflow::testing
