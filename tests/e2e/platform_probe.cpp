/*
 * Tells Wine from Windows by looking for one export in the ntdll.dll loaded in this process, and
 * builds the platform's name and the skip reasons on that answer.
 */
#include "platform_probe.h"

#include <windows.h>

#include <cstdio>

namespace e2e {
namespace {

using WineGetVersion = const char*(__cdecl*)();

// Null when the export is absent, so the result serves both as the test for Wine and as the
// function that gives its version.
WineGetVersion WineVersionExport() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  return reinterpret_cast<WineGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
}

}  // namespace

bool RunningOnWine() { return WineVersionExport() != nullptr; }

std::string PlatformName() {
  if (const WineGetVersion version = WineVersionExport())
    return std::string("Wine ") + version();
  // GetVersionEx lies to programs without a manifest; RtlGetVersion does
  // not.
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto query = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion returns an NTSTATUS, 0 for success; without an answer the name carries no
  // numbers, rather than the zeros info was filled with.
  if (query == nullptr || query(&info) != 0) return "Windows";
  char text[64];
  std::snprintf(text, sizeof text, "Windows %lu.%lu.%lu",
                static_cast<unsigned long>(info.dwMajorVersion),
                static_cast<unsigned long>(info.dwMinorVersion),
                static_cast<unsigned long>(info.dwBuildNumber));
  return text;
}

std::string OnlyWindowsAnswers(const std::string& what) {
  return "only Windows answers this (" + what + "); this is " + PlatformName() +
         ", detected by ntdll's wine_get_version export";
}

}  // namespace e2e
