#include "maintenance/link_diagnostic.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include "core/errors.hpp"
#include "engine/engine.hpp"
#include "maintenance/directory_link.hpp"

namespace veldan::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FIXTURE = "VELDAN diagnostic fixture";
constexpr std::string_view LINK_REFUSAL = "Link/junção";
constexpr auto ELEVATED_LIMIT = std::chrono::milliseconds(120000);

constexpr const char* PASSED = "Teste aprovado: o motor rejeitou o link e preservou o arquivo de teste.";
constexpr const char* PERMISSION =
    "O Windows exige autorização para criar o link temporário de teste. A cópia normal continua disponível.";
constexpr const char* ENGINE_FOLLOWED = "O motor aceitou o link simbólico de teste.";
constexpr const char* FIXTURE_CHANGED = "O arquivo de teste foi alterado.";
constexpr const char* NO_ELEVATION = "A autorização integrada está disponível no Windows.";
constexpr const char* CANCELLED = "Autorização cancelada. Você pode continuar usando o VELDAN.";
constexpr const char* NO_PROCESS = "Windows não retornou o processo de diagnóstico.";
constexpr const char* TIMED_OUT = "O diagnóstico não terminou no prazo. Aguarde antes de tentar novamente.";
constexpr const char* ELEVATED_PASSED = "Teste autorizado aprovado: link rejeitado e arquivo de teste preservado.";
constexpr const char* INVALID_AUTHORIZATION = "Autorização inválida.";
constexpr const char* ALREADY_RUNNING = "Já existe um diagnóstico em andamento.";
constexpr const char* ORDINARY_FIRST = "Execute primeiro o diagnóstico normal.";

// A new folder of our own: never one that was there before, so removing it can only remove
// what this run made.
fs::path make_test_folder(const fs::path& parent) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr std::string_view digits = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "veldan-link-test-";
        for (int i = 0; i < 12; ++i) name += digits[random() % digits.size()];
        const fs::path folder = parent / name;
        if (fs::create_directory(folder)) return folder;
    }
    throw std::runtime_error("Não foi possível criar a pasta de teste em " + parent.string() + ".");
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The scan and the fixture check; the error that decides the result, or none.
void exercise(const fs::path& folder, const SourceScan& scan) {
    const fs::path source = folder / "source";
    const fs::path target = folder / "target";
    fs::create_directory(source);
    fs::create_directory(target);
    const fs::path fixture = target / "preservado.txt";
    {
        std::ofstream out(fixture, std::ios::binary);
        out.write(FIXTURE.data(), static_cast<std::streamsize>(FIXTURE.size()));
        if (!out.flush()) throw std::runtime_error("Não foi possível gravar o arquivo de teste.");
    }
    if (const std::error_code error = create_directory_link(source / "link", fs::absolute(target))) {
        throw std::system_error(error, "Não foi possível criar o link de teste");
    }
    try {
        scan(source);
    } catch (const core::BackupInputError& error) {
        if (std::string_view(error.what()).find(LINK_REFUSAL) == std::string_view::npos) throw;
        if (read_all(fixture) != FIXTURE) throw std::runtime_error(FIXTURE_CHANGED);
        return;
    }
    throw std::runtime_error(ENGINE_FOLLOWED);
}

// Windows' refusal for lack of privilege; no other system reports that code.
bool privilege_refused(const std::system_error& error) {
    return error.code() == std::error_code(ERROR_PRIVILEGE_NOT_HELD, std::system_category());
}

}  // namespace

void engine_scan(const fs::path& source) {
    engine::BackupEngine engine;
    engine.scan(source);
}

DiagnosticResult probe_links(bool elevated, const SourceScan& scan) {
    fs::path folder;
    DiagnosticResult result{"passed", PASSED};
    try {
        folder = make_test_folder(test_folder_parent(elevated));
        exercise(folder, scan);
    } catch (const std::system_error& error) {
        result = privilege_refused(error) ? DiagnosticResult{"permission_required", PERMISSION}
                                          : DiagnosticResult{"failed", error.what()};
    } catch (const std::exception& error) {
        result = {"failed", error.what()};
    }
    // The link goes as a link: removing the tree never follows it into the fixture's folder.
    std::error_code removal;
    if (!folder.empty()) fs::remove_all(folder, removal);
    if (removal && result.status == "passed") result = {"failed", removal.message()};
    return result;
}

DiagnosticResult launch_elevated(ElevationPlatform* platform, const std::string& program, const fs::path& directory) {
    if (platform == nullptr) return {"failed", NO_ELEVATION};
    const ElevatedRun run = run_elevated(*platform, program, {"--diagnose-links"}, directory.string(), ELEVATED_LIMIT);
    switch (run.outcome) {
        case ElevatedOutcome::cancelled:
            return {"cancelled", CANCELLED};
        case ElevatedOutcome::no_process:
            throw std::runtime_error(NO_PROCESS);
        case ElevatedOutcome::timed_out:
            return {"failed", TIMED_OUT};
        case ElevatedOutcome::finished:
            break;
    }
    if (run.exit_code == 0) return {"passed", ELEVATED_PASSED};
    return {"failed", "O teste autorizado falhou (código " + std::to_string(run.exit_code) + ")."};
}

Diagnostics::Diagnostics(ElevationPlatform* platform, std::string program, SourceScan scan)
    : platform_(platform), program_(std::move(program)), scan_(std::move(scan)) {}

DiagnosticResult Diagnostics::run(const core::Json& authorize) {
    if (!authorize.is_boolean()) throw std::invalid_argument(INVALID_AUTHORIZATION);
    std::unique_lock lock(running_, std::try_to_lock);
    if (!lock.owns_lock()) throw std::runtime_error(ALREADY_RUNNING);
    const bool authorized = authorize.get<bool>();
    if (authorized && !permission_required_) throw std::runtime_error(ORDINARY_FIRST);
    permission_required_ = false;
    const DiagnosticResult result = authorized
                                        ? launch_elevated(platform_, program_, fs::path(program_).parent_path())
                                        : probe_links(false, scan_);
    permission_required_ = result.status == "permission_required" || result.status == "cancelled";
    return result;
}

int diagnose_links_exit_status() {
    const DiagnosticResult result = probe_links(true);
    if (result.status == "passed") return 0;
    if (result.status == "permission_required") return 77;
    return 1;
}

}  // namespace veldan::maintenance
