#pragma once
// Throw-away folders and the small file helpers tests use to build and inspect trees.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` as the whole content of `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of `path`; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Every entry below `root` (files, folders, links, special files) as a "/"-separated path
// relative to `root`, sorted. Links to folders are listed, not entered.
std::vector<std::string> list_tree(const std::filesystem::path& root);
// Creates a named pipe: a special file that blocks whoever opens it for reading.
void make_fifo(const std::filesystem::path& path);

}  // namespace veldan::testing
