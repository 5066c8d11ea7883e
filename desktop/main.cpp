#include "core/memory.hpp"
#include "desktop/app.hpp"

int main(int argc, char** argv) {
    veldan::core::keep_memory_flat();
    return veldan::desktop::run_app(argc, argv);
}
