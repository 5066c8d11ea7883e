#include "git_repo.hpp"

#include <stdexcept>

#include "tools/process.hpp"

namespace veldan::testing {

GitRepo::GitRepo() {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Teste"});
    git({"config", "user.email", "teste@example.com"});
    git({"config", "commit.gpgsign", "false"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"git", "-C", path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const tools::ProcessResult result = tools::run_process(argv);
    if (result.status != 0) throw std::runtime_error("git failed: " + result.err);
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string GitRepo::commit(const std::string& message) const {
    git({"commit", "-q", "--allow-empty", "--allow-empty-message", "--cleanup=verbatim", "-m", message});
    return head();
}

std::string GitRepo::commit_all(const std::string& message) const {
    git({"add", "-A"});
    return commit(message);
}

std::string GitRepo::head() const { return git({"rev-parse", "HEAD"}); }

}  // namespace veldan::testing
