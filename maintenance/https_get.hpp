#pragma once
// The updater's only way to the network: GET over HTTPS with certificate and host-name checks,
// to allowed hosts only, every redirection checked before it is followed.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "maintenance/update_config.hpp"

namespace veldan::maintenance {

// The host name of `url` in lower case; empty when it has none or cannot be parsed.
std::string url_host(const std::string& url);

// Fails with UpdateError unless `url` is https and its host, in lower case, is one of the
// allowed hosts.
void check_url(const UpdateConfig& config, const std::string& url);

struct Limits {
    // Connecting, and every wait for more data.
    std::chrono::milliseconds each;
    // The whole request, redirections included.
    std::chrono::milliseconds total;
};

// Sends a GET for `url` and hands the body of the final answer to `sink` piece by piece, as it
// arrives (pieces of at most 1 MiB). An exception thrown by `sink` stops the transfer and
// comes out of here. Network, certificate, time-out and HTTP status failures throw UpdateError
// saying what failed and at which address, with the HTTPS client's own text in parentheses.
void https_get(const UpdateConfig& config, const std::string& url, Limits limits,
                      const std::function<void(std::string_view)>& sink);

}  // namespace veldan::maintenance
