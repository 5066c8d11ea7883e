#pragma once
// Windows for bridge tests: each dialog answers with what the test set up, and may wander off
// to another working directory while "open", as real file dialogs do.
#include <chrono>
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
    std::string proposed_folder;
    std::string proposed_name;
    FileType offered_type;
    bool confirmation_stopped = false;
    std::optional<std::chrono::milliseconds> closing_after;

    void enter_workspace() override { ++entered; }
    std::vector<std::string> choose_folder() override { return open(); }
    std::vector<std::string> choose_files() override { return open(); }
    std::optional<std::string> choose_save_path(const std::string& folder, const std::string& name,
                                                const FileType& type) override {
        proposed_folder = folder;
        proposed_name = name;
        offered_type = type;
        const auto chosen = open();
        if (chosen.empty()) return std::nullopt;
        return chosen.front();
    }

    void stop_close_confirmation() override { confirmation_stopped = true; }
    void close_windows_after(std::chrono::milliseconds delay) override { closing_after = delay; }

private:
    std::vector<std::string> open() {
        if (browse_to) std::filesystem::current_path(*browse_to);
        if (fail) throw std::runtime_error("diálogo falhou");
        return answer;
    }
};

}  // namespace veldan::desktop
