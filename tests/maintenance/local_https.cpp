#include "local_https.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veldan::testing {
namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("falhou: " + command);
}

}  // namespace

LocalHttps::LocalHttps() {
    const auto d = dir_.path().string();
    std::filesystem::create_directories(root());
    write_file(dir_ / "ext.cnf", std::string("subjectAltName=DNS:") + SITE + ",DNS:" + MIRROR + ",DNS:" + STRANGER +
                                     "\nbasicConstraints=CA:FALSE\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=VELDAN-Teste");
    run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=" + SITE);
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    write_file(dir_ / "requests.log", "");

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string script = VELDAN_HTTPS_SERVER;
        const std::string www = root().string(), cert = d + "/server.pem", key = d + "/server.key",
                          log = d + "/requests.log";
        execlp("python3", "python3", script.c_str(), www.c_str(), cert.c_str(), key.c_str(), log.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE* first = fdopen(out[0], "r");
    if (first == nullptr || std::fscanf(first, "%d", &port_) != 1) {
        if (first != nullptr) std::fclose(first);
        throw std::runtime_error("o servidor HTTPS de teste não começou");
    }
    std::fclose(first);
}

LocalHttps::~LocalHttps() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string LocalHttps::url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

maintenance::UpdateConfig LocalHttps::config(std::vector<std::string> sources) const {
    maintenance::UpdateConfig config;
    config.sources = std::move(sources);
    config.allowed_hosts = {SITE, MIRROR};
    config.ca_bundle = dir_ / "ca.pem";
    for (const char* host : {SITE, MIRROR, STRANGER}) {
        config.resolve.push_back(std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1");
    }
    config.manifest_limit = std::chrono::seconds(1);
    config.package_limit = std::chrono::seconds(2);
    config.manifest_total = std::chrono::seconds(20);
    config.package_total = std::chrono::seconds(120);
    return config;
}

std::vector<std::string> LocalHttps::requests() const {
    std::vector<std::string> lines;
    std::ifstream log(dir_ / "requests.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

}  // namespace veldan::testing
