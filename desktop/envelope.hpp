#pragma once
// The one form in which every page call answers: {ok: true, data} or {ok: false, error}.
// No failure crosses to the page in any other form.
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/json.hpp"

namespace veldan::desktop {

core::Json success_envelope(core::Json data);
core::Json failure_envelope(const std::string& message);

// Runs `operation` and wraps what it returns, or the message text of whatever it threw.
template <typename Operation>
core::Json _safe(Operation&& operation) {
    try {
        return success_envelope(std::forward<Operation>(operation)());
    } catch (const std::exception& error) {
        return failure_envelope(error.what());
    } catch (...) {
        return failure_envelope("");
    }
}

// Puts the process's current directory back after `operation`, whether it returned or threw.
// File dialogs can leave it on the folder the operator browsed; if that lies on the card, the
// open directory keeps the card from being ejected. When the directory cannot be read first,
// nothing is restored; a failure to change back is ignored.
template <typename Operation>
auto _keep_cwd(Operation&& operation) {
    std::error_code error;
    const std::filesystem::path noted = std::filesystem::current_path(error);
    struct Restore {
        const std::filesystem::path* directory;
        ~Restore() {
            if (directory == nullptr) return;
            std::error_code ignored;
            std::filesystem::current_path(*directory, ignored);
        }
    } restore{error ? nullptr : &noted};
    return std::forward<Operation>(operation)();
}

}  // namespace veldan::desktop
