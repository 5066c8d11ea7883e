#pragma once
// A real git repository in a temporary folder, with the few steps the release tests need.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veldan::testing {

class GitRepo {
public:
    GitRepo();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return dir_ / relative; }

    // Runs git in the repository and returns its output; fails the test when git fails.
    std::string git(const std::vector<std::string>& args) const;
    // An empty commit with this whole message; returns its id.
    std::string commit(const std::string& message) const;
    // Adds every file and commits them.
    std::string commit_all(const std::string& message) const;
    std::string head() const;

private:
    TempDir dir_;
};

}  // namespace veldan::testing
