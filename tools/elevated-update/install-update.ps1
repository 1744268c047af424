# The action of the studio's elevated task "Update quorvale - Skip UAC": installs the
# launcher's update package without a UAC prompt, but only a copy that the user cannot
# change and that carries the studio's own Authenticode signature.
#
# The launcher leaves the package where the user (and anything running as the user) can
# write, so nothing here reads that file twice: it is copied once into a fresh folder of
# administrators alone, and only that copy is checked and installed. The publisher's
# certificate thumbprint comes from the task's own arguments, which only an administrator
# can change; nothing the user writes decides what is trusted.
param(
    [Parameter(Mandatory = $true)] [string] $Package,
    [Parameter(Mandatory = $true)] [string] $Publisher,
    [string] $StagingRoot = (Join-Path ([Environment]::GetFolderPath('Windows')) 'Temp'),
    [string] $SystemFolder = [Environment]::GetFolderPath('System')
)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2

$expected = ($Publisher -replace '\s', '').ToUpperInvariant()
if ($expected -notmatch '^[0-9A-F]{40}$') {
    Write-Error -ErrorAction Continue "the publisher must be a certificate thumbprint (40 hexadecimal digits), not '$Publisher'"
    exit 2
}

# A name nobody can guess, so no one can plant a folder or a link there beforehand; New-Item
# fails rather than reuse one that exists.
$staging = Join-Path $StagingRoot ('quorvale-update-' + [guid]::NewGuid().ToString('N'))
$code = 1
New-Item -ItemType Directory -Path $staging | Out-Null
try {
    # SYSTEM and Administrators only, nothing inherited from the folder above.
    & (Join-Path $SystemFolder 'icacls.exe') $staging '/inheritance:r' '/grant:r' '*S-1-5-18:(OI)(CI)F' '*S-1-5-32-544:(OI)(CI)F' | Out-Null
    if ($LASTEXITCODE -ne 0) {
        throw "cannot restrict the staging folder (icacls exit code $LASTEXITCODE)"
    }
    $staged = Join-Path $staging 'update.msi'
    Copy-Item -LiteralPath $Package -Destination $staged

    $signature = Get-AuthenticodeSignature -LiteralPath $staged
    if ([string]$signature.Status -ne 'Valid') {
        throw "the update package is not validly signed: $($signature.Status)"
    }
    $signer = $signature.SignerCertificate
    if ($null -eq $signer -or ([string]$signer.Thumbprint).ToUpperInvariant() -ne $expected) {
        throw "the update package is signed by another publisher"
    }

    # msiexec's command line is its own: the path goes in quotes, and a path holds none.
    $msiexec = Start-Process -Wait -PassThru -FilePath (Join-Path $SystemFolder 'msiexec.exe') `
        -ArgumentList @('/i', ('"' + $staged + '"'), '/passive', '/promptrestart')
    $code = $msiexec.ExitCode
} catch {
    Write-Error -ErrorAction Continue "the update was not installed: $_"
    $code = 1
} finally {
    Remove-Item -LiteralPath $staging -Recurse -Force -ErrorAction SilentlyContinue
}
exit $code
