// The least possible launcher, the yardstick for Quenlow.exe's overhead:
// it derives the interpreter's path from its own, starts it and waits.
// No checks, no environment, no command-line tail, no message box; the
// same start-up and link options as the real launcher, so the comparison
// measures only what the real launcher does beyond this.
#include <windows.h>

namespace {

wchar_t modulePath[32768];
wchar_t interpreterPath[32768];
wchar_t commandLine[32768];

void Append(wchar_t* buffer, const wchar_t* text) {
  while (*buffer != L'\0') ++buffer;
  while ((*buffer++ = *text++) != L'\0') {
  }
}

}  // namespace

extern "C" void ReferenceStartup() {
  GetModuleFileNameW(nullptr, modulePath, 32768);
  wchar_t* lastBackslash = modulePath;
  for (wchar_t* at = modulePath; *at != L'\0'; ++at)
    if (*at == L'\\') lastBackslash = at;
  *lastBackslash = L'\0';
  Append(interpreterPath, modulePath);
  Append(interpreterPath, L"\\runtime\\pythonw.exe");
  Append(commandLine, L"\"");
  Append(commandLine, interpreterPath);
  Append(commandLine, L"\"");
  STARTUPINFOW startupInfo = {};
  startupInfo.cb = sizeof startupInfo;
  PROCESS_INFORMATION process = {};
  DWORD exitCode = 1;
  if (CreateProcessW(interpreterPath, commandLine, nullptr, nullptr, FALSE, 0,
                     nullptr, nullptr, &startupInfo, &process)) {
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
  }
  ExitProcess(exitCode);
}
