param(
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
