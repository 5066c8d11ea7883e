#include "tools/release_tool.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "tools/process.hpp"
#include "tools/release_version.hpp"

namespace veldan::tools {
namespace {

namespace fs = core::fs;

constexpr std::string_view GIT_FAILED = "Versionamento exige histórico Git válido. ";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim_end(std::string text) {
    while (!text.empty() && is_blank(text.back())) text.pop_back();
    return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos; start = end + 1) {
        parts.emplace_back(text.substr(start, end - start));
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

// The stored commit goes on git's command line: only a full object id may, so that a doctored
// record cannot slip an option in.
bool is_commit_id(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string file_sha256(const std::filesystem::path& path) {
    fs::File file = fs::File::open_read(path);
    core::Sha256 hash;
    std::string buffer(1 << 20, '\0');
    while (const std::size_t n = file.read(buffer.data(), buffer.size())) hash.update(buffer.data(), n);
    return hash.hex_digest();
}

// Reads a file that may be absent; nothing when it is.
std::optional<std::string> read_optional(const std::filesystem::path& path) {
    try {
        return fs::read_text(path);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

struct Base {
    Version version;
    std::int64_t build = 0;
    std::string range;
};

}  // namespace

const std::vector<std::string>& generated_files() {
    static const std::vector<std::string> files = {std::string(CHANGELOG_FILE), std::string(core::RELEASE_FILE),
                                                   std::string(VERSION_INFO_FILE), std::string(INSTALLER_DEFINES_FILE)};
    return files;
}

ReleaseTool::ReleaseTool(std::filesystem::path root, std::filesystem::path executable)
    : root_(std::move(root)), executable_(std::move(executable)) {}

std::filesystem::path ReleaseTool::path(std::string_view relative) const {
    return root_ / std::filesystem::path(std::string(relative));
}

std::string ReleaseTool::git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result;
    try {
        result = run_process(argv);
    } catch (const std::system_error& error) {
        throw ReleaseError(std::string(GIT_FAILED) + error.what());
    }
    if (result.status != 0) throw ReleaseError(std::string(GIT_FAILED) + core::trim(result.err));
    return trim_end(std::move(result.out));
}

core::ReleaseInfo ReleaseTool::plan() const {
    const std::string head = git({"rev-parse", "HEAD"});

    Base base;
    std::optional<core::ReleaseInfo> previous_release;
    try {
        previous_release = core::read_release(path(core::RELEASE_FILE));
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) throw;
    }
    if (previous_release) {
        const core::ReleaseInfo& previous = *previous_release;
        base.version = parse_version(previous.version, core::RELEASE_FILE);
        if (previous.build < 0) {
            throw ReleaseError("Número de build inválido em release.json: " + std::to_string(previous.build) + ".");
        }
        if (!is_commit_id(previous.commit)) {
            throw ReleaseError("Commit da versão anterior inválido em release.json: \"" + previous.commit + "\".");
        }
        base.build = previous.build;
        git({"merge-base", "--is-ancestor", previous.commit, head});
        base.range = previous.commit + "..HEAD";
    } else {
        const auto quad = find_file_version(read_optional(path(VERSION_INFO_FILE)).value_or(""));
        if (!quad) throw ReleaseError("Não foi possível importar a versão existente.");
        base.version = {(*quad)[0], (*quad)[1], (*quad)[2]};
        base.build = (*quad)[3];
        base.range = "HEAD";
    }

    core::ReleaseInfo info;
    const std::string log = git({"log", "--reverse", "--format=%H%x1f%B%x1e", base.range, "--"});
    std::vector<std::string> messages;
    for (const std::string& part : split(log, '\x1e')) {
        const std::string record = core::trim(part);
        if (record.empty()) continue;
        const std::size_t unit = record.find('\x1f');
        core::ReleaseCommit commit;
        commit.sha = record.substr(0, unit);
        commit.message = unit == std::string::npos ? std::string() : core::trim(std::string_view(record).substr(unit + 1));
        messages.push_back(commit.message);
        info.commits.push_back(std::move(commit));
    }

    info.version = next_version(base.version.text(), messages);
    // A recorded build far beyond the limit must not overflow on its way to being refused.
    info.build = std::min(base.build, MAX_VERSION_PART) + 1;
    check_windows_limits(parse_version(info.version, core::RELEASE_FILE), info.build);
    info.commit = head;
    info.date = today();
    return info;
}

core::ReleaseInfo ReleaseTool::prepare() const {
    core::ReleaseInfo info = plan();

    std::vector<std::string> unexpected;
    for (const std::string& line : split(git({"status", "--porcelain", "--untracked-files=all"}), '\n')) {
        if (line.empty()) continue;
        const std::string changed = line.size() > 3 ? line.substr(3) : std::string();
        const auto& allowed = generated_files();
        if (std::find(allowed.begin(), allowed.end(), changed) == allowed.end()) unexpected.push_back(line);
    }
    if (!unexpected.empty()) {
        std::string message = "Registre as alterações em commits estruturados antes de compilar:";
        for (const std::string& line : unexpected) message += "\n" + line;
        throw ReleaseError(message);
    }

    const Version version = parse_version(info.version, core::RELEASE_FILE);
    const std::string label = core::release_label(info.version, info.build);
    const auto version_info = read_optional(path(VERSION_INFO_FILE));
    if (!version_info) {
        throw ReleaseError("version_info.txt não encontrado na pasta do projeto: crie-o com a descrição do recurso "
                           "de versão do Windows antes de preparar a compilação.");
    }
    write_generated(VERSION_INFO_FILE,
                    rewrite_version_info(*version_info, {version.major, version.minor, version.patch, info.build}, label));
    fs::make_directories(path(INSTALLER_DEFINES_FILE).parent_path());
    write_generated(INSTALLER_DEFINES_FILE, platform_text(installer_defines(info)));
    write_generated(CHANGELOG_FILE,
                    platform_text(changelog_entry(info)) + read_optional(path(CHANGELOG_FILE)).value_or(""));
    write_generated(core::RELEASE_FILE, platform_text(core::json_pretty(info) + "\n"));
    return info;
}

void ReleaseTool::write_generated(std::string_view relative, const std::string& content) const {
    const std::filesystem::path target = path(relative);
    const std::filesystem::path temporary = target.parent_path() / ("." + target.filename().string() + ".preparando");
    fs::write_text_atomic(target, temporary, content);
}

void ReleaseTool::record_executable() const {
    const core::ReleaseInfo info = core::read_release(path(core::RELEASE_FILE));
    core::Json record = core::Json::object();
    record["version"] = info.version;
    record["build"] = info.build;
    record["commit"] = info.commit;
    record["sha256"] = file_sha256(root_ / executable_);
    fs::make_directories(path(BUILD_RECORD_FILE).parent_path());
    write_generated(BUILD_RECORD_FILE, core::json_pretty(record, true));
}

void ReleaseTool::verify_executable() const {
    const core::ReleaseInfo info = core::read_release(path(core::RELEASE_FILE));
    const std::filesystem::path record_path = path(BUILD_RECORD_FILE);
    core::Json record;
    try {
        record = core::json_parse(fs::read_text(record_path));
    } catch (const nlohmann::json::exception& error) {
        throw ReleaseError("Registro da compilação inválido (" + fs::native(record_path) + "): " + error.what());
    }
    if (!record.is_object()) record = core::Json::object();
    const auto same = [&](const char* key, const core::Json& expected) {
        const auto found = record.find(key);
        return found != record.end() && *found == expected;
    };
    if (!same("version", info.version) || !same("build", info.build) || !same("commit", info.commit)) {
        throw ReleaseError("Executável não corresponde à versão atual. Compile novamente antes de gerar o instalador.");
    }
    if (!same("sha256", file_sha256(root_ / executable_))) throw ReleaseError("Executável alterado após a compilação.");
}

std::filesystem::path default_executable() {
#ifdef _WIN32
    return "dist/VELDAN.exe";
#else
    return VELDAN_LINUX_EXECUTABLE;
#endif
}

std::filesystem::path project_root() {
    if (const char* configured = std::getenv("VELDAN_PROJECT_ROOT"); configured && *configured) return configured;
    return VELDAN_SOURCE_DIR;
}

}  // namespace veldan::tools
