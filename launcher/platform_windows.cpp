// The Windows binding: the only file that sees <windows.h>.
//
// Each function forwards to the wide Windows call of the same name. Text
// crosses as char16_t and wchar_t, which are the same 16-bit code units on
// Windows; the records cross as the mirrored layouts checked below.
#include <windows.h>

#include <cstddef>

#include "platform.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "Windows text is UTF-16 code units");
static_assert(sizeof(platform::HANDLE) == sizeof(::HANDLE), "HANDLE");
static_assert(sizeof(platform::DWORD) == sizeof(::DWORD), "DWORD");
static_assert(sizeof(platform::BOOL) == sizeof(::BOOL), "BOOL");

#define QUENLOW_SAME_FIELD(record, field)                               \
  static_assert(                                                        \
      offsetof(platform::record, field) == offsetof(::record, field) && \
          sizeof(platform::record::field) == sizeof(::record::field),   \
      #record "." #field)
static_assert(sizeof(platform::STARTUPINFOW) == sizeof(::STARTUPINFOW),
              "STARTUPINFOW");
QUENLOW_SAME_FIELD(STARTUPINFOW, cb);
QUENLOW_SAME_FIELD(STARTUPINFOW, lpDesktop);
QUENLOW_SAME_FIELD(STARTUPINFOW, dwFlags);
QUENLOW_SAME_FIELD(STARTUPINFOW, wShowWindow);
QUENLOW_SAME_FIELD(STARTUPINFOW, lpReserved2);
QUENLOW_SAME_FIELD(STARTUPINFOW, hStdError);
static_assert(sizeof(platform::PROCESS_INFORMATION) ==
                  sizeof(::PROCESS_INFORMATION),
              "PROCESS_INFORMATION");
QUENLOW_SAME_FIELD(PROCESS_INFORMATION, hProcess);
QUENLOW_SAME_FIELD(PROCESS_INFORMATION, hThread);
QUENLOW_SAME_FIELD(PROCESS_INFORMATION, dwProcessId);
#undef QUENLOW_SAME_FIELD

const wchar_t* Wide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

using MessageBoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// Loads user32.dll from the system folder only, never from beside the
// launcher, where a planted copy could be waiting. Windows 7 without
// KB2533623 and Windows Vista reject LOAD_LIBRARY_SEARCH_SYSTEM32 with
// ERROR_INVALID_PARAMETER; there, and only there, the plain load is used,
// which still takes user32 from the system because it is a known DLL.
HMODULE LoadUser32() {
  HMODULE user32 =
      LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    user32 = LoadLibraryW(L"user32.dll");
  }
  return user32;
}

MessageBoxFunction FindMessageBox() {
  HMODULE user32 = LoadUser32();
  if (user32 == nullptr) return nullptr;
  // GetProcAddress returns a generic FARPROC; the cast through void* keeps
  // GCC's -Wcast-function-type quiet about a cast that is correct here.
  return reinterpret_cast<MessageBoxFunction>(
      reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
}

}  // namespace

namespace platform {

DWORD GetModuleFileNameW(HANDLE hModule, char16_t* lpFilename, DWORD nSize) {
  return ::GetModuleFileNameW(static_cast<HMODULE>(hModule), Wide(lpFilename),
                              nSize);
}

DWORD GetFileAttributesW(const char16_t* lpFileName) {
  return ::GetFileAttributesW(Wide(lpFileName));
}

BOOL SetEnvironmentVariableW(const char16_t* lpName, const char16_t* lpValue) {
  return ::SetEnvironmentVariableW(Wide(lpName), Wide(lpValue));
}

BOOL CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                    void* lpProcessAttributes, void* lpThreadAttributes,
                    BOOL bInheritHandles, DWORD dwCreationFlags,
                    void* lpEnvironment, const char16_t* lpCurrentDirectory,
                    STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation) {
  return ::CreateProcessW(
      Wide(lpApplicationName), Wide(lpCommandLine),
      static_cast<LPSECURITY_ATTRIBUTES>(lpProcessAttributes),
      static_cast<LPSECURITY_ATTRIBUTES>(lpThreadAttributes), bInheritHandles,
      dwCreationFlags, lpEnvironment, Wide(lpCurrentDirectory),
      reinterpret_cast<::STARTUPINFOW*>(lpStartupInfo),
      reinterpret_cast<::PROCESS_INFORMATION*>(lpProcessInformation));
}

BOOL CloseHandle(HANDLE hObject) { return ::CloseHandle(hObject); }

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return ::WaitForSingleObject(hHandle, dwMilliseconds);
}

// ::DWORD is unsigned long on Windows, a different type from uint32_t
// though the same size, so the code goes through a local.
BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
  ::DWORD exitCode = *lpExitCode;
  const BOOL read = ::GetExitCodeProcess(hProcess, &exitCode);
  *lpExitCode = exitCode;
  return read;
}

int MessageBoxW(HANDLE hWnd, const char16_t* lpText, const char16_t* lpCaption,
                std::uint32_t uType) {
  // A launch shows at most one box, so nothing is cached.
  const MessageBoxFunction messageBox = FindMessageBox();
  if (messageBox == nullptr) return 0;
  return messageBox(static_cast<HWND>(hWnd), Wide(lpText), Wide(lpCaption),
                    uType);
}

char16_t* GetCommandLineW() {
  return reinterpret_cast<char16_t*>(::GetCommandLineW());
}

void GetStartupInfoW(STARTUPINFOW* lpStartupInfo) {
  ::GetStartupInfoW(reinterpret_cast<::STARTUPINFOW*>(lpStartupInfo));
}

HANDLE GetModuleHandleW(const char16_t* lpModuleName) {
  return ::GetModuleHandleW(Wide(lpModuleName));
}

void ExitProcess(DWORD uExitCode) { ::ExitProcess(uExitCode); }

}  // namespace platform
