#include "maintenance/update_scripts.hpp"

namespace veldan::maintenance {
namespace {

// Waits for the program's processes (each at most 180 s), then runs the installer silently.
constexpr std::string_view INSTALL_SCRIPT = R"(param(
    [string]$Wait = '',
    [string]$Setup = '',
    [string]$Log = ''
)
$ErrorActionPreference = 'SilentlyContinue'
try {
    foreach ($id in ($Wait -split ',')) {
        if ($id.Trim() -ne '') {
            try { Wait-Process -Id ([int]$id) -Timeout 180 -ErrorAction SilentlyContinue } catch { }
        }
    }
    Start-Sleep -Milliseconds 700
    $arguments = @('/SILENT', '/SUPPRESSMSGBOXES', '/NORESTART', ('/LOG="' + $Log + '"'))
    Start-Process -FilePath $Setup -ArgumentList $arguments -Wait
} catch { }
)";

// Waits like the installer script, then replaces the executable with the package. The backup
// is taken once, while the executable is still the intact previous version, and never copied
// again: a later attempt that failed half-way through writing the executable must not turn the
// backup into a copy of that half-written file. Only a backup taken by this run is restored.
constexpr std::string_view SWAP_SCRIPT = R"(param(
    [string]$Wait = '',
    [string]$Source = '',
    [string]$Target = ''
)
$ErrorActionPreference = 'SilentlyContinue'
foreach ($id in ($Wait -split ',')) {
    if ($id.Trim() -ne '') {
        try { Wait-Process -Id ([int]$id) -Timeout 180 -ErrorAction SilentlyContinue } catch { }
    }
}
Start-Sleep -Milliseconds 700
$backup = $Target + '.anterior'
$saved = $false
$swapped = $false
for ($attempt = 1; $attempt -le 40 -and -not $swapped; $attempt++) {
    try {
        if (-not $saved) {
            Copy-Item -LiteralPath $Target -Destination $backup -Force -ErrorAction Stop
            $saved = $true
        }
        Copy-Item -LiteralPath $Source -Destination $Target -Force -ErrorAction Stop
        $swapped = $true
    } catch {
        Start-Sleep -Milliseconds 500
    }
}
if (-not $swapped -and $saved) {
    try { Copy-Item -LiteralPath $backup -Destination $Target -Force -ErrorAction Stop } catch { }
}
try { Start-Process -FilePath $Target } catch { }
)";

}  // namespace

std::string_view install_script() { return INSTALL_SCRIPT; }
std::string_view swap_script() { return SWAP_SCRIPT; }

std::string script_file_text(std::string_view script) {
    std::string out = "\xEF\xBB\xBF";
    for (const char c : script) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::string> script_arguments(const std::filesystem::path& script,
                                          const std::vector<std::string>& parameters) {
    const std::u8string path = script.u8string();
    std::vector<std::string> arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                          "-WindowStyle", "Hidden", "-File",
                                          std::string(reinterpret_cast<const char*>(path.data()), path.size())};
    arguments.insert(arguments.end(), parameters.begin(), parameters.end());
    return arguments;
}

}  // namespace veldan::maintenance
