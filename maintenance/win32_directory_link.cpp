#include "maintenance/directory_link.hpp"

#include <system_error>

#include "core/win32.hpp"

namespace veldan::maintenance {

namespace {

constexpr DWORD LINK_TO_DIRECTORY = 0x1;
// Accepted since Windows 10 1703 when developer mode lets ordinary users make links; older
// systems refuse the flag itself with ERROR_INVALID_PARAMETER.
constexpr DWORD UNPRIVILEGED_CREATE = 0x2;

}  // namespace

std::error_code create_directory_link(const std::filesystem::path& link, const std::filesystem::path& target) {
    const std::wstring from = link.wstring();
    const std::wstring to = target.wstring();
    if (CreateSymbolicLinkW(from.c_str(), to.c_str(), LINK_TO_DIRECTORY | UNPRIVILEGED_CREATE)) return {};
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) {
        if (CreateSymbolicLinkW(from.c_str(), to.c_str(), LINK_TO_DIRECTORY)) return {};
        error = GetLastError();
    }
    return {static_cast<int>(error), std::system_category()};
}

std::filesystem::path test_folder_parent(bool elevated) {
    if (!elevated) return std::filesystem::temp_directory_path();
    std::wstring folder(32768, L'\0');
    const UINT length = GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetWindowsDirectoryW");
    }
    folder.resize(length);
    return std::filesystem::path(folder) / L"Temp";
}

}  // namespace veldan::maintenance
