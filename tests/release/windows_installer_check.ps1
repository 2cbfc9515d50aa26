# The installer on Windows itself, for what Wine's msiexec and shell do not
# show: installs RELEASE.msi per user or per machine, checks the files
# against RELEASE.zip, the Start menu shortcut and its AppUserModelID, the
# file type's keys, opens a project file through its file type and checks
# what the stand-in interpreter was given, then removes the package and
# checks that nothing of ours remains.
#
#   windows_installer_check.ps1 -Archive RELEASE.zip -Scope user|machine
#                               [-Interpreter standin|real]
#
# The release must be packaged with --associate .qlproj=... and, as
# runtime\pythonw.exe, the stand-in interpreter of the end-to-end suite, or
# with -Interpreter real a real CPython whose studio\app.py is
# tests/release/real_runtime_app.py (tests/release/package_runtime_release
# packages one so): then its record is checked as the Wine tests check it,
# the arguments, sys.flags, the Tcl/Tk variables and patch levels against
# the DLLs' and sys.path starting with the standard library's archive,
# and the install is checked to be unchanged by the launch. Per machine,
# it must run elevated. Any failed check ends the script with exit status
# 1 and one line saying what failed.
param(
  [Parameter(Mandatory = $true)] [string] $Archive,
  [Parameter(Mandatory = $true)] [ValidateSet('user', 'machine')] [string] $Scope,
  [ValidateSet('standin', 'real')] [string] $Interpreter = 'standin',
  [string] $Extension = '.qlproj'
)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest

# What the installer registers (quenlow/installer.py) for Quenlow's own
# release; an application's release names its own in its record.
$AppUserModelId = 'Quenlow.Quenlow'
$ProductName = 'Quenlow'
$Publisher = 'Quenlow'
# Windows Installer's ProductState: 5 installed, -1 unknown to it.
$InstalledState = 5
$UnknownState = -1

function Fail([string] $message) {
  [Console]::Error.WriteLine("installer check, per ${Scope}: $message")
  exit 1
}

function Invoke-Msiexec([string[]] $arguments, [string] $log) {
  $quoted = @($arguments | ForEach-Object { if ($_ -match ' ') { "`"$_`"" } else { $_ } })
  $process = Start-Process -FilePath msiexec.exe -Wait -PassThru `
    -ArgumentList ($quoted + @('/qn', '/l*v', "`"$log`""))
  if ($process.ExitCode -ne 0) {
    Get-Content -Path $log -Tail 40 | Write-Host
    Fail "msiexec $($arguments -join ' ') ended with $($process.ExitCode)"
  }
}

# Relative paths of the files and folders under $root, each with its
# SHA-256 (folders with none), sorted.
function Get-Tree([string] $root) {
  $prefix = (Resolve-Path -LiteralPath $root).Path.TrimEnd('\').Length + 1
  Get-ChildItem -LiteralPath $root -Recurse -Force | ForEach-Object {
    $relative = $_.FullName.Substring($prefix)
    if ($_.PSIsContainer) { "$relative\" } else {
      "$relative " + (Get-FileHash -LiteralPath $_.FullName -Algorithm SHA256).Hash
    }
  } | Sort-Object
}

# The version a DLL's version block states, as the packager reads it: the
# first word of its FileVersion string (Tcl's 8.6.13 is 8.6.2.13 in the
# fixed part).
function Get-DllVersion([string] $pattern) {
  $dll = @(Get-ChildItem -LiteralPath (Join-Path $installRoot 'runtime\DLLs') -Filter $pattern)
  if ($dll.Count -ne 1) { Fail "no single runtime\DLLs\$pattern" }
  return ($dll[0].VersionInfo.FileVersion -split ' ')[0]
}

# What the real interpreter recorded (tests/release/real_runtime_app.py).
function Test-RealRecord($real) {
  $arguments = @($real.argv)
  if ($arguments.Count -ne 2 -or $arguments[0] -ne "$installRoot\studio\app.py" -or
      $arguments[1] -ne $project) {
    Fail "the script got the arguments [$($arguments -join '] [')]"
  }
  $flags = $real.flags
  if ($flags.ignore_environment -ne 1 -or $flags.no_user_site -ne 1 -or
      $flags.dont_write_bytecode -ne 1) {
    Fail "sys.flags is not -E -s -B: $($flags | ConvertTo-Json -Compress)"
  }
  if ($real.TCL_LIBRARY -ne "$installRoot\runtime\tcl\tcl8.6" -or
      $real.TK_LIBRARY -ne "$installRoot\runtime\tcl\tk8.6") {
    Fail "TCL_LIBRARY is $($real.TCL_LIBRARY) and TK_LIBRARY $($real.TK_LIBRARY)"
  }
  # Tcl/Tk 8.6 is tcl86t.dll and tk86t.dll; Tcl/Tk 9 is tcl90.dll and
  # tcl9tk90.dll, with its libraries inside them.
  $names = @{ tcl = 'tcl8*t.dll'; tk = 'tk8*t.dll' }
  if (Test-Path -LiteralPath (Join-Path $installRoot 'runtime\DLLs\tcl90.dll')) {
    $names = @{ tcl = 'tcl9?.dll'; tk = 'tcl9tk9*.dll' }
    if ($real.tcl_library -ne '//zipfs:/lib/tcl/tcl_library') {
      Fail "Tcl 9 read its library from $($real.tcl_library), not from inside tcl90.dll"
    }
  }
  foreach ($library in $names.GetEnumerator()) {
    $level = $real."$($library.Key)_patchlevel"
    $dllVersion = Get-DllVersion $library.Value
    if ($level -ne $dllVersion) { Fail "$($library.Key) is at $level, but its DLL is $dllVersion" }
  }
  if (-not $real.tk_window) { Fail 'no Tk window was made' }
  $archives = @(Get-ChildItem -LiteralPath (Join-Path $installRoot 'runtime') -Filter 'python3*.zip')
  if ($archives.Count -ne 1) { Fail 'the runtime has no single python3XY.zip' }
  $path = @($real.path)
  if ($path.Count -lt 2 -or $path[0] -ne "$installRoot\studio" -or $path[1] -ne $archives[0].FullName) {
    Fail "sys.path does not start with studio and $($archives[0].Name): [$($path -join '] [')]"
  }
  if ($real.modules.json.loader -ne 'zipimporter') {
    Fail "json came through $($real.modules.json.loader), not the archive"
  }
}

function Get-DefaultValue([string] $key) {
  if (-not (Test-Path -LiteralPath $key)) { Fail "no key $key" }
  return (Get-Item -LiteralPath $key).GetValue('')
}

$Archive = (Resolve-Path -LiteralPath $Archive).Path
$msi = $Archive -replace '\.zip$', '.msi'
$record = Get-Content -LiteralPath "$Archive.buildinfo" -Encoding utf8
function Get-RecordValue([string] $key) {
  ($record | Where-Object { $_ -like "${key}: *" }) -replace '^[^:]+: ', ''
}
$productCode = Get-RecordValue 'Installer-Product-Code'
if (-not $productCode) { Fail "$Archive.buildinfo names no Installer-Product-Code" }
if (Get-RecordValue 'Release-Name') {
  $ProductName = Get-RecordValue 'Release-Name'
  $Publisher = Get-RecordValue 'Release-Publisher'
  $AppUserModelId = Get-RecordValue 'Release-App-User-Model-ID'
}
if ($Scope -eq 'user') {
  $installRoot = Join-Path $env:LOCALAPPDATA "Programs\$ProductName"
  $startMenu = Join-Path $env:APPDATA 'Microsoft\Windows\Start Menu\Programs'
  $classes = 'HKCU:\Software\Classes'
  $otherClasses = 'HKLM:\Software\Classes'
  $switches = @()
} else {
  $principal = [Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()
  if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    Fail 'a per-machine install needs an elevated step'
  }
  $installRoot = Join-Path $env:ProgramFiles $ProductName
  $startMenu = Join-Path $env:ProgramData 'Microsoft\Windows\Start Menu\Programs'
  $classes = 'HKLM:\Software\Classes'
  $otherClasses = 'HKCU:\Software\Classes'
  $switches = @('ALLUSERS=1')
}
$shortcut = Join-Path $startMenu "$ProductName.lnk"
# The application's own key; the file type's ProgID is read from the type.
$ownKey = "Software\$Publisher\$ProductName"
$ourKeys = @($Extension)
# The runner's own temporary folder: the user's %TEMP% is a short 8.3
# path there, which the shell may hand on in its long form.
$temporary = if ($env:RUNNER_TEMP) { $env:RUNNER_TEMP } else { [IO.Path]::GetTempPath() }
$work = Join-Path $temporary "quenlow-installer-$Scope"
Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
New-Item -ItemType Directory -Path $work | Out-Null
$windowsInstaller = New-Object -ComObject WindowsInstaller.Installer

# Install.
Invoke-Msiexec (@('/i', $msi) + $switches) (Join-Path $work 'install.log')
if ($windowsInstaller.ProductState($productCode) -ne $InstalledState) {
  Fail "Windows Installer does not list $productCode as installed"
}
if (-not (Test-Path -LiteralPath $installRoot)) { Fail "nothing was installed in $installRoot" }
$unpacked = Join-Path $work 'unpacked'
Expand-Archive -LiteralPath $Archive -DestinationPath $unpacked
$difference = Compare-Object (Get-Tree $unpacked) (Get-Tree $installRoot)
if ($difference) {
  $difference | Format-Table -AutoSize | Out-String | Write-Host
  Fail "$installRoot does not hold exactly the archive's files"
}

# The Start menu shortcut, and the AppUserModelID the taskbar groups by.
if (-not (Test-Path -LiteralPath $shortcut)) { Fail "no shortcut $shortcut" }
$shell = New-Object -ComObject Shell.Application
$item = $shell.NameSpace($startMenu).ParseName("$ProductName.lnk")
$found = $item.ExtendedProperty('System.AppUserModel.ID')
if ($found -cne $AppUserModelId) { Fail "the shortcut's AppUserModelID is '$found', not '$AppUserModelId'" }
$target = (New-Object -ComObject WScript.Shell).CreateShortcut($shortcut).TargetPath
if ($target -ne (Join-Path $installRoot 'Quenlow.exe')) { Fail "the shortcut starts $target" }

# The file type and "Open with", in this scope's classes only: a ProgID of
# the application's own, listed under the type's OpenWithProgids, named by
# its Application subkey; no key named by the launcher's file name, which
# every application's launcher shares.
$command = "`"$installRoot\Quenlow.exe`" `"%1`""
$progId = Get-DefaultValue "$classes\$Extension"
if (-not $progId -or $progId -notlike "*$Extension") { Fail "$Extension names the ProgID '$progId'" }
$ourKeys += @($progId)
$openWith = (Get-Item -LiteralPath "$classes\$Extension\OpenWithProgids").GetValueNames()
if ($openWith -notcontains $progId) { Fail "$Extension\OpenWithProgids does not list $progId" }
if ((Get-DefaultValue "$classes\$progId\shell\open\command") -ne $command) {
  Fail "$progId opens with something other than $command"
}
if ((Get-DefaultValue "$classes\$progId\DefaultIcon") -ne "$installRoot\Quenlow.exe,0") {
  Fail "$progId has another icon"
}
$application = Get-Item -LiteralPath "$classes\$progId\Application"
if ($application.GetValue('ApplicationName') -cne $ProductName) {
  Fail "$progId\Application names '$($application.GetValue('ApplicationName'))'"
}
if ((Get-Item -LiteralPath "$classes\$progId").GetValue('AppUserModelID') -cne $AppUserModelId) {
  Fail "$progId carries another AppUserModelID"
}
if (Test-Path -LiteralPath "$classes\Applications\Quenlow.exe") {
  Fail "$classes\Applications\Quenlow.exe was written: every application's launcher shares it"
}
$ownRoot = if ($Scope -eq 'user') { 'HKCU:' } else { 'HKLM:' }
if (-not (Test-Path -LiteralPath "$ownRoot\$ownKey")) { Fail "no $ownRoot\$ownKey" }
foreach ($key in $ourKeys) {
  if (Test-Path -LiteralPath "$otherClasses\$key") { Fail "$otherClasses\$key was written too" }
}

# A project opened through its file type, as Explorer opens it: the
# interpreter records the command line the launcher gave it.
$project = Join-Path $work "my project$Extension"
Set-Content -LiteralPath $project -Value 'a project'
$interpreterRecord = Join-Path $work 'interpreter.record'
$env:QUENLOW_TEST_RECORD = $interpreterRecord
Start-Process -FilePath $project -Wait
$deadline = (Get-Date).AddSeconds(60)
while (-not (Test-Path -LiteralPath $interpreterRecord) -and (Get-Date) -lt $deadline) {
  Start-Sleep -Milliseconds 200
}
if (-not (Test-Path -LiteralPath $interpreterRecord)) { Fail 'the interpreter was not started' }
# -eq compares without case, as Windows compares paths.
$expected = "`"$installRoot\runtime\pythonw.exe`" -E -s -B `"$installRoot\studio\app.py`" `"$project`""
if ($Interpreter -eq 'standin') {
  $commandLine = [IO.File]::ReadAllText($interpreterRecord, [Text.Encoding]::Unicode).Split([char]0)[0]
} else {
  $real = Get-Content -LiteralPath $interpreterRecord -Raw -Encoding UTF8 | ConvertFrom-Json
  $commandLine = $real.command_line
  Test-RealRecord $real
}
if ($commandLine -ne $expected) { Fail "the interpreter got [$commandLine], not [$expected]" }
Remove-Item Env:\QUENLOW_TEST_RECORD
if (Compare-Object (Get-Tree $unpacked) (Get-Tree $installRoot)) {
  Fail "the launch changed what is in $installRoot"
}

# Removal leaves nothing of ours.
Invoke-Msiexec (@('/x', $msi) + $switches) (Join-Path $work 'remove.log')
if ($windowsInstaller.ProductState($productCode) -ne $UnknownState) {
  Fail "Windows Installer still lists $productCode"
}
$left = @(@($installRoot, $shortcut, "HKCU:\$ownKey", "HKLM:\$ownKey") |
  Where-Object { Test-Path -LiteralPath $_ })
$left += @('HKCU:\Software\Classes', 'HKLM:\Software\Classes') | ForEach-Object {
  $root = $_
  $ourKeys | ForEach-Object { "$root\$_" } | Where-Object { Test-Path -LiteralPath $_ }
}
if ($left) { Fail "left behind: $($left -join ', ')" }
Remove-Item -LiteralPath $work -Recurse -Force
Write-Host "installer check, per ${Scope}: installed, opened $Extension, removed; nothing left"
exit 0
