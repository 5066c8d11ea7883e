#pragma once
// The splash's boot protocol: six phases the page asks for one by one and shows as they
// answer. Each answer stands on its own; the backend keeps no record of what was asked.
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"
#include "workflow/manager.hpp"

namespace veldan::desktop {

// A phase that did not pass; its message goes to the page unchanged.
class BootError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// {detail} for one phase: "interface", "banco", "fila", "dispositivos", "motor", "pronto".
// Reads the manager's job count and workers without its lock: it only counts.
core::Json boot_step(const workflow::WorkflowManager& manager, std::string_view phase);

}  // namespace veldan::desktop
