param(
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
