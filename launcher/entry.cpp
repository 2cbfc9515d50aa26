// The program's start-up: the entry symbol the image is linked with, in
// place of the toolchain's start-up files.
//
// The toolchain's start-up code would parse the command line into argv,
// set up the C runtime's heap and locale, and compute lpCmdLine with rules
// of its own. The launcher needs none of that: it forwards the tail as the
// system holds it, so it takes the command line itself and keeps the image
// small. Nothing here may need run-time initialisation: no global objects
// with constructors, no exceptions, no thread-local storage.
#include <cstdlib>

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

// The image's entry point. Ends through the C runtime's exit, not
// ExitProcess, so that the runtime's exit processing runs as usual.
extern "C" void LauncherStartup() {
  char16_t* argumentTail =
      const_cast<char16_t*>(ExtractArgumentTail(platform::GetCommandLineW()));
  const int status = wWinMain(platform::GetModuleHandleW(nullptr), nullptr,
                              argumentTail, ShowCommandFromStartupInfo());
  std::exit(status);
}
