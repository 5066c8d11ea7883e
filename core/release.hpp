#pragma once
// The release record the release tool writes into the resource folder at build time, and the
// version label made from it, which the page, the client PDF and the updater show.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace veldan::core {

inline constexpr std::string_view RELEASE_FILE = "release.json";
// The label of a build made without the release tool.
inline constexpr std::string_view PENDING_VERSION_LABEL = "Em validação · versão pendente";

struct ReleaseCommit {
    std::string sha;
    std::string message;

    bool operator==(const ReleaseCommit&) const = default;
};

struct ReleaseInfo {
    std::string version;
    std::int64_t build = 0;
    std::string commit;
    // Since the previous release, oldest first.
    std::vector<ReleaseCommit> commits;
    // Local date of the preparation, as 2025-01-05.
    std::string date;

    bool operator==(const ReleaseInfo&) const = default;
};

// A release record that exists but cannot be used.
class ReleaseFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Members in the file's order: version, build, commit, commits, date.
void to_json(Json& json, const ReleaseCommit& commit);
void to_json(Json& json, const ReleaseInfo& info);

// Reads the record at `path`. Only `version` (text) and `build` (integer) are required, since
// they are all the running program uses; the other members are taken when they have their
// types. Throws ReleaseFileError when the text is no JSON object or lacks either of the two,
// and std::system_error when the file cannot be read (also when it does not exist).
ReleaseInfo read_release(const std::filesystem::path& path);

// "v0.11.2 (build 0007)": the build with at least four digits.
std::string release_label(std::string_view version, std::int64_t build);

// The label of the record at `path`; PENDING_VERSION_LABEL when there is no file there.
// Throws like read_release() for a record that exists but cannot be read or used.
std::string version_label(const std::filesystem::path& path);
// The label of the resource folder's record.
std::string version_label();

// Why the program reads its resources from where it does.
enum class ResourceSource {
    // VELDAN_RESOURCES names the folder (a page being designed, a test's own files).
    environment,
    // The installed layout beside the executable: `../share/veldan` from `bin/`.
    installed,
    // Neither: a development run, reading the tree the program was built from.
    source_tree,
};

struct ResourceLocation {
    std::filesystem::path folder;
    ResourceSource source = ResourceSource::source_tree;
};

// Where the program whose executable's real path is `executable` finds its resources. An
// installed tree is found relative to its executable, so it still works once moved elsewhere.
ResourceLocation locate_resources(const std::filesystem::path& executable);
// The running executable's real path (links resolved); empty when the system does not tell.
std::filesystem::path running_executable();
// The folder the running program reads its page files and release record from.
std::filesystem::path resource_folder();
// The running program reads its resources from the source tree it was built from.
bool development_run();
// `rel` ("/"-separated) inside the resource folder.
std::filesystem::path resource(std::string_view rel);

}  // namespace veldan::core
