#pragma once
// Ends a command's workflow manager. When a worker is still inside a write past the time
// limit, the operator is told so before the manager waits for it to end.
#include <exception>
#include <iostream>

#include "workflow/manager.hpp"

namespace veldan::cli {

// False when a worker outlived the time limit (the message is on standard error).
inline bool stop_manager(workflow::WorkflowManager& manager) {
    try {
        manager.shutdown();
        return true;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return false;
    }
}

}  // namespace veldan::cli
