// The program's start-up: the entry symbol the image is linked with, in
// place of the toolchain's start-up files.
//
// The toolchain's start-up code would parse the command line into argv,
// set up the C runtime's heap and locale, and compute lpCmdLine with rules
// of its own. The launcher needs none of that: it forwards the tail as the
// system holds it, so it takes the command line itself and keeps the image
// small. Nothing here may need run-time initialisation: no global objects
// with constructors, no exceptions, no thread-local storage.
#include "argument_tail.h"
#include "launch_sequence.h"
#include "platform.h"

namespace {

constexpr platform::DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr int SW_SHOWDEFAULT = 10;

// What the standard start-up code passes as nShowCmd.
int ShowCommandFromStartupInfo() {
  platform::STARTUPINFOW startupInfo = {};
  startupInfo.cb = sizeof startupInfo;
  platform::GetStartupInfoW(&startupInfo);
  if (startupInfo.dwFlags & STARTF_USESHOWWINDOW)
    return startupInfo.wShowWindow;
  return SW_SHOWDEFAULT;
}

}  // namespace

// The launcher opens no window of its own, so hInstance and nShowCmd are
// accepted for the usual shape of a GUI entry point and left unused.
int wWinMain(platform::HANDLE hInstance, platform::HANDLE hPrevInstance,
             char16_t* lpCmdLine, int nShowCmd) {
  (void)hInstance;
  (void)hPrevInstance;
  (void)nShowCmd;
  return RunLauncher(lpCmdLine);
}

// The image's entry point. Ends with the normal process exit, ExitProcess,
// which runs the system's exit processing (every loaded DLL is told of the
// detach). It does not go through a C runtime's exit: this program has no
// C runtime state, no atexit handler, no static destructor and no stdio
// stream, so that would run nothing, and importing msvcrt.dll for it made
// the time from the launcher's start to the interpreter's start about 5%
// longer under Wine (see BENCHMARKS.md).
extern "C" void LauncherStartup() {
  char16_t* argumentTail =
      const_cast<char16_t*>(ExtractArgumentTail(platform::GetCommandLineW()));
  const int status = wWinMain(platform::GetModuleHandleW(nullptr), nullptr,
                              argumentTail, ShowCommandFromStartupInfo());
  platform::ExitProcess(static_cast<platform::DWORD>(status));
}
