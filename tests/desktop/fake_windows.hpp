#pragma once
// Windows for bridge tests: each dialog answers with what the test set up, and may wander off
// to another working directory while "open", as real file dialogs do.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/window_host.hpp"

namespace veldan::desktop {

class FakeWindows final : public WindowHost {
public:
    std::vector<std::string> answer;
    std::optional<std::filesystem::path> browse_to;
    bool fail = false;
    int entered = 0;
    std::string proposed_name;
    FileType offered_type;

    void enter_workspace() override { ++entered; }
    std::vector<std::string> choose_folder() override { return open(); }
    std::vector<std::string> choose_files() override { return open(); }
    std::optional<std::string> choose_save_path(const std::string& name, const FileType& type) override {
        proposed_name = name;
        offered_type = type;
        const auto chosen = open();
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    }

private:
    std::vector<std::string> open() {
        if (browse_to) std::filesystem::current_path(*browse_to);
        if (fail) throw std::runtime_error("diálogo falhou");
        return answer;
    }
};

}  // namespace veldan::desktop
