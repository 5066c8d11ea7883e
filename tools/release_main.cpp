// veldan-release: previews the next release from the commit history, prepares the files that
// carry it into the build, or checks the compiled executable before the installer is made.
#include <cstring>
#include <exception>
#include <iostream>

#include "core/json.hpp"
#include "tools/release_tool.hpp"
#include "tools/version_answer.hpp"

namespace {

constexpr const char* USAGE = "uso: veldan-release [-h] [--version] [--prepare-build] [--verify-exe]\n";

void print_help() {
    std::cout << USAGE
              << "\nCalcula a próxima versão a partir dos commits estruturados desde a versão anterior.\n"
                 "\nopções:\n"
                 "  -h, --help       mostra esta ajuda e sai\n"
                 "  --version        mostra a versão e sai\n"
                 "  --prepare-build  grava release.json, version_info.txt, installer/version.iss e CHANGELOG.md\n"
                 "  --verify-exe     confere o executável compilado com a versão atual\n";
}

}  // namespace

int main(int argc, char** argv) {
    bool prepare = false;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--prepare-build") == 0) {
            prepare = true;
        } else if (std::strcmp(argv[i], "--verify-exe") == 0) {
            verify = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            print_help();
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            return veldan::tools::print_version();
        } else {
            std::cerr << USAGE << "veldan-release: erro: argumento desconhecido: " << argv[i] << "\n";
            return 2;
        }
    }

    try {
        const veldan::tools::ReleaseTool tool(veldan::tools::project_root(), veldan::tools::default_executable());
        if (verify) {
            tool.verify_executable();
            std::cout << "Executável e versão conferidos.\n";
        } else {
            const veldan::core::Json info = prepare ? tool.prepare() : tool.plan();
            std::cout << veldan::core::json_pretty(info) << "\n";
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
