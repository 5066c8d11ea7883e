#pragma once
// A real HTTPS server on 127.0.0.1 for the updater's tests, with its own certificate authority
// made by openssl. Several host names reach it: the client resolves them to 127.0.0.1.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "maintenance/update_config.hpp"
#include "support/temp_dir.hpp"

namespace veldan::testing {

inline constexpr const char* SITE = "updates.test";
inline constexpr const char* MIRROR = "mirror.test";
// Has a valid certificate, but is not an allowed host.
inline constexpr const char* STRANGER = "evil.test";

class LocalHttps {
public:
    LocalHttps();
    ~LocalHttps();
    LocalHttps(const LocalHttps&) = delete;
    LocalHttps& operator=(const LocalHttps&) = delete;

    // The folder served.
    std::filesystem::path root() const { return dir_ / "www"; }
    std::string url(const std::string& host, const std::string& path) const;
    // Updates from `sources`, with SITE and MIRROR allowed and the test authority trusted; short
    // waits so that a silent server fails within a second or two.
    maintenance::UpdateConfig config(std::vector<std::string> sources) const;
    // "host path user-agent" for every request so far.
    std::vector<std::string> requests() const;
    int port() const { return port_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace veldan::testing
