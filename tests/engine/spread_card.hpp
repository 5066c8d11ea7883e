#pragma once
// A card as a distribution sees it: many shooting folders, and a selection that names files one
// by one across all of them, in an order of its own.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veldan::engine {

struct SpreadCard {
    static constexpr int FOLDERS = 12;
    static constexpr int FILES = 10;

    static std::string folder(int f) { return "DCIM/" + std::to_string(100 + f) + "VELDN"; }
    static std::string file(int f, int n) {
        char name[32];
        std::snprintf(name, sizeof name, "/IMG_%04d.JPG", f * FILES + n);
        return folder(f) + name;
    }

    // Writes every file under `root`; answers the even ones, the last folder first.
    static std::vector<std::string> make(const std::filesystem::path& root) {
        std::vector<std::string> selected;
        for (int f = FOLDERS - 1; f >= 0; --f) {
            for (int n = 0; n < FILES; ++n) {
                testing::write_file(root / file(f, n), file(f, n));
                if (n % 2 == 0) selected.push_back(file(f, n));
            }
        }
        return selected;
    }
};

}  // namespace veldan::engine
