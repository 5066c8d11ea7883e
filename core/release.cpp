#include "core/release.hpp"

#include "core/fs.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace veldan::core {
namespace {

// Only a member of the expected type is taken: the record is read for its version, and an
// odd optional member must not cost the program its start.
std::string optional_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void to_json(Json& json, const ReleaseCommit& commit) {
    json = Json::object();
    json["sha"] = commit.sha;
    json["message"] = commit.message;
}

void to_json(Json& json, const ReleaseInfo& info) {
    json = Json::object();
    json["version"] = info.version;
    json["build"] = info.build;
    json["commit"] = info.commit;
    json["commits"] = info.commits;
    json["date"] = info.date;
}

ReleaseInfo read_release(const std::filesystem::path& path) {
    const std::string text = fs::read_text(path);
    const std::string where = "Registro de versão inválido (" + fs::native(path) + "): ";
    Json json;
    try {
        json = json_parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw ReleaseFileError(where + error.what());
    }
    if (!json.is_object()) throw ReleaseFileError(where + "não é um objeto JSON");
    const auto version = json.find("version");
    if (version == json.end() || !version->is_string()) throw ReleaseFileError(where + "falta \"version\"");
    const auto build = json.find("build");
    if (build == json.end() || !build->is_number_integer() ||
        (build->is_number_unsigned() && build->get<std::uint64_t>() > INT64_MAX)) {
        throw ReleaseFileError(where + "\"build\" não é um número inteiro");
    }

    ReleaseInfo info;
    info.version = version->get<std::string>();
    info.build = build->get<std::int64_t>();
    info.commit = optional_text(json, "commit");
    info.date = optional_text(json, "date");
    const auto commits = json.find("commits");
    if (commits != json.end() && commits->is_array()) {
        for (const Json& entry : *commits) {
            if (entry.is_object()) info.commits.push_back({optional_text(entry, "sha"), optional_text(entry, "message")});
        }
    }
    return info;
}

std::string release_label(std::string_view version, std::int64_t build) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(build));
    return "v" + std::string(version) + " (build " + digits + ")";
}

std::string version_label(const std::filesystem::path& path) {
    // Reading straight away, instead of asking first whether the file exists, gives one answer
    // even when the file appears or goes in between.
    try {
        const ReleaseInfo info = read_release(path);
        return release_label(info.version, info.build);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::string(PENDING_VERSION_LABEL);
        throw;
    }
}

std::string version_label() { return version_label(resource(RELEASE_FILE)); }

ResourceLocation locate_resources(const std::filesystem::path& executable) {
    if (const char* configured = std::getenv("VELDAN_RESOURCES"); configured && *configured) {
        return {std::filesystem::path(configured), ResourceSource::environment};
    }
    // The build folder has no share/veldan beside its programs, so a development run and the
    // test executables deep inside the build folder read the tree being edited.
    if (!executable.empty()) {
        const auto installed = (executable.parent_path() / VELDAN_INSTALLED_RESOURCES).lexically_normal();
        std::error_code error;
        if (std::filesystem::is_directory(installed, error)) return {installed, ResourceSource::installed};
    }
    return {std::filesystem::path(VELDAN_SOURCE_DIR), ResourceSource::source_tree};
}

std::filesystem::path running_executable() {
    std::error_code error;
    const auto path = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::filesystem::path resource_folder() { return locate_resources(running_executable()).folder; }

bool development_run() { return locate_resources(running_executable()).source == ResourceSource::source_tree; }

std::filesystem::path resource(std::string_view rel) {
    return resource_folder() / std::filesystem::path(std::string(rel));
}

}  // namespace veldan::core
