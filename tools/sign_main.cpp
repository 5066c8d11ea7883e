// veldan-sign: gives the executable and the installer an Authenticode signature and checks
// each one right after making it. Without a configured certificate the build goes on unsigned.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/release_tool.hpp"
#include "tools/signer.hpp"
#include "tools/version_answer.hpp"

namespace {

constexpr const char* USAGE =
    "uso: veldan-sign ARQUIVO...\n"
    "     veldan-sign --installer\n"
    "\n"
    "Assina com Authenticode o executável e o instalador, e confere cada assinatura.\n"
    "Sem certificado configurado, a compilação continua normalmente, sem assinatura.\n"
    "\n"
    "Configure exatamente uma das três formas no ambiente antes de compilar:\n"
    "  1. arquivo PFX:          VELDAN_SIGN_PFX=caminho.pfx e VELDAN_SIGN_PASSWORD=senha\n"
    "  2. certificado do Windows, token USB ou serviço em nuvem, pela impressão digital SHA-1:\n"
    "                           VELDAN_SIGN_THUMBPRINT=impressão\n"
    "  3. Azure Trusted/Artifact Signing:\n"
    "                           VELDAN_SIGN_DLIB=Azure.CodeSigning.Dlib.dll e VELDAN_SIGN_METADATA=metadata.json\n"
    "\n"
    "Opcionais: VELDAN_SIGNTOOL (caminho do signtool.exe; no Linux, do osslsigncode),\n"
    "VELDAN_SIGN_TIMESTAMP (servidor de carimbo de tempo RFC 3161; vazio desliga),\n"
    "VELDAN_SIGN_TIMESTAMP_TIMEOUT (segundos de espera por esse servidor em cada assinatura; padrão 60)\n"
    "e, no Linux, VELDAN_SIGN_CAFILE (certificados confiáveis para conferir a assinatura).\n"
    "\n"
    "Formas do comando:\n"
    "  veldan-sign ARQUIVO...   assina os arquivos indicados, na ordem dada\n"
    "  veldan-sign --installer  assina o instalador da versão atual (release.json)\n"
    "  veldan-sign --help       mostra esta ajuda\n"
    "  veldan-sign --version    mostra a versão\n"
    "\n"
    "Saída: 0 assinado e conferido, ou sem certificado configurado; 1 em qualquer falha.\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << USAGE;
        return 1;
    }
    // Help is asked for, never a file to sign; nor is any other word that looks like an option.
    if (args.front() == "--help" || args.front() == "-h") {
        std::cout << USAGE;
        return 0;
    }
    if (args.size() == 1 && args.front() == "--version") return veldan::tools::print_version();
    for (const auto& arg : args) {
        if (arg.starts_with("-") && arg != "--installer") {
            std::cerr << "veldan-sign: opção desconhecida: " << arg << "\n\n" << USAGE;
            return 1;
        }
    }
    // Held from here on: the password file and a half-signed copy are removed before the
    // command ends by Ctrl-C, SIGTERM or a closed terminal.
    const veldan::tools::Interruptions interruptions;
    try {
        std::vector<std::filesystem::path> paths;
        if (args.size() == 1 && args.front() == "--installer") {
            paths.push_back(veldan::tools::installer_path(veldan::tools::project_root()));
        } else {
            paths.assign(args.begin(), args.end());
        }
        const veldan::tools::Environment env = veldan::tools::process_environment();
        const veldan::tools::SignSettings settings = veldan::tools::sign_settings(env);
        veldan::tools::sign_files(settings, paths, std::cout,
                                  [&] { return veldan::tools::platform_backend(settings, env, &interruptions); });
        return 0;
    } catch (const veldan::tools::Interrupted& interrupted) {
        std::cout << std::flush;
        std::cerr << "Assinatura interrompida; nenhuma senha ou cópia pela metade ficou no disco. "
                  << interrupted.what() << "\n";
        veldan::tools::end_by_signal(interrupted.signal());
    } catch (const std::exception& error) {
        std::cout << std::flush;
        std::cerr << error.what() << "\n";
        return 1;
    }
}
