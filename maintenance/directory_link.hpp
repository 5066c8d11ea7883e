#pragma once
// What the link test needs of the system: a directory link made as an ordinary program would
// make one, and the folder an elevated run keeps its test in.
#include <filesystem>
#include <system_error>

namespace veldan::maintenance {

// Windows' answer when an ordinary user may not create links.
inline constexpr int ERROR_PRIVILEGE_NOT_HELD = 1314;

// Makes `link` a directory link to `target`; the system's error when it cannot. Windows is asked
// to let an ordinary user make it where the system allows that.
std::error_code create_directory_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Where the test folder of a run goes: the user's temporary folder, or for an elevated run on
// Windows the Temp folder of the Windows directory.
std::filesystem::path test_folder_parent(bool elevated);

}  // namespace veldan::maintenance
