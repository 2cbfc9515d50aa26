#include "launch_sequence.h"

#include "launch_layout.h"
#include "launch_outcome.h"
#include "platform.h"

namespace {

// Windows ABI values, kept here so the platform-free code need not see the
// system headers that define them.
constexpr platform::DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr platform::DWORD INFINITE = 0xFFFFFFFF;
constexpr std::uint32_t MB_ICONERROR = 0x10;  // error icon, OK button only
constexpr platform::BOOL FALSE = 0;

// Filled by GetModuleFileNameW, then cut in place to the install root.
char16_t launcherPathBuffer[kPathCapacity];

bool IsPresent(const char16_t* path) {
  return platform::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Both must be there before anything is started; the script is checked
// first, and when it is missing the interpreter is not looked at. The Tcl
// and Tk folders are left to the interpreter to complain about.
bool IsLayoutComplete(const LaunchLayout& layout) {
  return IsPresent(layout.scriptPath) && IsPresent(layout.interpreterPath);
}

// Overwrites whatever the user's environment held: the private interpreter
// must load its own Tcl/Tk scripts, never those of another install.
void PointAtBundledLibraries(const LaunchLayout& layout) {
  platform::SetEnvironmentVariableW(u"TCL_LIBRARY", layout.tclLibraryPath);
  platform::SetEnvironmentVariableW(u"TK_LIBRARY", layout.tkLibraryPath);
}

// Starts the interpreter and waits for it to end. Both handles are closed
// before returning. The child inherits the environment and the current
// directory, and no handles.
LaunchOutcome RunInterpreter(const LaunchLayout& layout,
                             char16_t* commandLine) {
  platform::STARTUPINFOW startupInfo = {};
  startupInfo.cb = sizeof startupInfo;
  platform::PROCESS_INFORMATION processInformation = {};
  if (!platform::CreateProcessW(layout.interpreterPath, commandLine, nullptr,
                                nullptr, FALSE, 0, nullptr, nullptr,
                                &startupInfo, &processInformation)) {
    return LaunchOutcome::RuntimeNotStarted;
  }
  platform::CloseHandle(processInformation.hThread);
  platform::WaitForSingleObject(processInformation.hProcess, INFINITE);
  // Preset, so that a failed read counts as a failed run.
  platform::DWORD exitCode = 1;
  platform::GetExitCodeProcess(processInformation.hProcess, &exitCode);
  platform::CloseHandle(processInformation.hProcess);
  return exitCode == 0 ? LaunchOutcome::RuntimeSucceeded
                       : LaunchOutcome::RuntimeFailed;
}

LaunchOutcome Launch(const char16_t* argumentTail) {
  const platform::DWORD length =
      platform::GetModuleFileNameW(nullptr, launcherPathBuffer, kPathCapacity);
  const LaunchLayoutResult found =
      BuildLaunchLayout(launcherPathBuffer, length);
  if (!found.built) return found.failure;
  if (!IsLayoutComplete(found.layout)) return LaunchOutcome::LayoutIncomplete;
  PointAtBundledLibraries(found.layout);
  const RuntimeCommandLineResult composed =
      BuildRuntimeCommandLine(found.layout, argumentTail);
  if (!composed.built) return composed.failure;
  return RunInterpreter(found.layout, composed.commandLine);
}

}  // namespace

int ShowLaunchError(const char16_t* text) {
  platform::MessageBoxW(nullptr, text, u"Quenlow", MB_ICONERROR);
  return 1;
}

int RunLauncher(const char16_t* argumentTail) {
  const LaunchOutcome outcome = Launch(argumentTail);
  if (outcome == LaunchOutcome::RuntimeSucceeded) return 0;
  return ShowLaunchError(LaunchOutcomeMessage(outcome));
}
