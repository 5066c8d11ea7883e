#pragma once
// The PowerShell scripts that finish an update once the program has ended: one runs the
// installer silently, the other swaps the executable of a portable or standalone copy.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::maintenance {

inline constexpr std::string_view INSTALL_SCRIPT_NAME = "instalar_atualizacao.ps1";
inline constexpr std::string_view SWAP_SCRIPT_NAME = "aplicar_atualizacao.ps1";

// The scripts' text, lines ending in LF.
std::string_view install_script();
std::string_view swap_script();

// The file content for a script: UTF-8 with a byte-order mark and CR LF line breaks, which
// Windows PowerShell needs to read accents and ends of line as written.
std::string script_file_text(std::string_view script);

// powershell.exe arguments that run `script` hidden, with its parameters after it.
std::vector<std::string> script_arguments(const std::filesystem::path& script,
                                          const std::vector<std::string>& parameters);

}  // namespace veldan::maintenance
