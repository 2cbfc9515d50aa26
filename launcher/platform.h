// The Windows operations the launcher uses, in portable types.
//
// Each function keeps the name and the parameters of the Windows call it
// stands for, with wchar_t replaced by char16_t and the Windows typedefs by
// fixed-width ones, so the launch sequence can be compiled and tested on
// any host. The records mirror the Windows layout for x86-64 exactly; the
// Windows binding checks that at compile time and passes them through.
//
// Two implementations exist and one is chosen at link time: the Windows
// binding for the shipped program, and a recording stand-in for the tests.
#pragma once

#include <cstdint>

namespace platform {

using HANDLE = void*;
using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;

struct STARTUPINFOW {
  DWORD cb;
  char16_t* lpReserved;
  char16_t* lpDesktop;
  char16_t* lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  std::uint8_t* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// hModule null names the launcher's own executable. Returns the characters
// copied, NUL not counted, or 0 on failure. A path that does not fit is cut
// to nSize characters and nSize is returned.
DWORD GetModuleFileNameW(HANDLE hModule, char16_t* lpFilename, DWORD nSize);

// Returns INVALID_FILE_ATTRIBUTES (0xFFFFFFFF) when the path is absent or
// cannot be reached; a file and a folder both give other values.
DWORD GetFileAttributesW(const char16_t* lpFileName);

// Sets a variable in the process's own environment, which children inherit.
BOOL SetEnvironmentVariableW(const char16_t* lpName, const char16_t* lpValue);

// lpCommandLine must be writable: Windows may modify it in place during the
// call. The attribute and environment pointers are passed through opaque.
BOOL CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                    void* lpProcessAttributes, void* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags,
                    void* lpEnvironment, const char16_t* lpCurrentDirectory,
                    STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation);

BOOL CloseHandle(HANDLE hObject);

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);

// Shows a modal message box and returns the button pressed, or 0 when no
// box could be shown. The Windows binding loads user32.dll only here, on
// first use: a successful launch never needs the windowing system, and
// loading it costs a noticeable part of the start-up time.
int MessageBoxW(HANDLE hWnd, const char16_t* lpText, const char16_t* lpCaption,
                std::uint32_t uType);

// For the start-up code: the process command line as the system holds it,
// and the record the process was started with.
char16_t* GetCommandLineW();
void GetStartupInfoW(STARTUPINFOW* lpStartupInfo);
HANDLE GetModuleHandleW(const char16_t* lpModuleName);
[[noreturn]] void ExitProcess(DWORD uExitCode);

}  // namespace platform
