#pragma once
// Where the updater looks for new versions and what it may talk to. The shipped values are fixed
// when the program is built; nothing the program meets at run time (environment, data
// directory) changes them. Tests build their own object for a local server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veldan::maintenance {

struct UpdateConfig {
    // Manifest addresses, asked in this order.
    std::vector<std::string> sources;
    // Host names the updater may reach, also after a redirection; exact, lower case.
    std::vector<std::string> allowed_hosts;
    // Certificate authorities to trust; empty for the system's own store.
    std::filesystem::path ca_bundle;
    // Fixed name resolutions ("host:port:address"), so that tests can serve several allowed
    // and forbidden host names from one local server. Empty in the shipped program.
    std::vector<std::string> resolve;

    std::uint64_t max_manifest = 524288;
    std::uint64_t max_download = 209715200;
    // Both apply to connecting and to every wait for more data.
    std::chrono::milliseconds manifest_limit{std::chrono::seconds(8)};
    std::chrono::milliseconds package_limit{std::chrono::seconds(30)};
    // A whole request, redirections included, so that a server dribbling a byte now and then
    // cannot hold a page call forever.
    std::chrono::milliseconds manifest_total{std::chrono::minutes(2)};
    std::chrono::milliseconds package_total{std::chrono::hours(1)};
    int max_redirects = 5;
};

// The configuration the program was built with.
const UpdateConfig& shipped_update_config();

}  // namespace veldan::maintenance
