#include "tools/version_answer.hpp"

#include <exception>
#include <iostream>

#include "core/release.hpp"

namespace veldan::tools {

int print_version() {
    try {
        std::cout << core::version_label() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}

}  // namespace veldan::tools
