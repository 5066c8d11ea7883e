#include <exception>
#include <iostream>
#include <string_view>

#include "core/memory.hpp"
#include "core/release.hpp"
#include "desktop/app.hpp"

int main(int argc, char** argv) {
    veldan::core::keep_memory_flat();
    // Answered before anything of a start: no display, no data directory, no lock.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        try {
            std::cout << veldan::core::version_label() << "\n";
            return 0;
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";
            return 1;
        }
    }
    return veldan::desktop::run_app(argc, argv);
}
