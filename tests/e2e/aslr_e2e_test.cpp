// Where the loader put the launcher. A child started suspended has been
// mapped but has run nothing; its process environment block holds the
// image base the loader chose, which is compared with the preferred base
// in the file's headers.
#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "e2e_support.h"
#include "platform_probe.h"

namespace e2e {
namespace {

// The PEB's ImageBaseAddress on x64: after InheritedAddressSpace,
// ReadImageFileExecOptions, BeingDebugged, a bit field (4 bytes with the
// padding) and Mutant (8).
constexpr SIZE_T kPebImageBaseOffset = 0x10;
constexpr std::uint64_t kFourGiB = 0x100000000ull;

// The ImageBase field of a PE32+ file's optional header, or 0.
std::uint64_t PreferredBase(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  const std::vector<unsigned char> image(std::istreambuf_iterator<char>(in),
                                         {});
  if (image.size() < 0x40) return 0;
  std::uint32_t pe = 0;
  std::memcpy(&pe, &image[0x3C], sizeof pe);
  const std::size_t optional = pe + 24;
  if (image.size() < optional + 32 || image[optional] != 0x0B ||
      image[optional + 1] != 0x02)
    return 0;
  std::uint64_t base = 0;
  std::memcpy(&base, &image[optional + 24], sizeof base);
  return base;
}

struct LoadedImage {
  bool read = false;
  std::uint64_t base = 0;
  bool startsWithMz = false;
};

// Starts `program` suspended, reads where its image was mapped from its
// PEB (NtQueryInformationProcess, then ReadProcessMemory), checks that an
// MZ header lies there, and ends the child without letting it run.
LoadedImage ImageBaseOfSuspendedChild(const std::wstring& program) {
  using NtQueryInformationProcessFunction =
      LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<NtQueryInformationProcessFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                             "NtQueryInformationProcess")));
  LoadedImage loaded;
  if (query == nullptr) return loaded;
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &child))
    return loaded;
  PROCESS_BASIC_INFORMATION basic = {};
  ULONG length = 0;
  void* imageBase = nullptr;
  if (query(child.hProcess, ProcessBasicInformation, &basic, sizeof basic,
            &length) == 0 &&
      ReadProcessMemory(child.hProcess,
                        reinterpret_cast<const char*>(basic.PebBaseAddress) +
                            kPebImageBaseOffset,
                        &imageBase, sizeof imageBase, nullptr)) {
    loaded.read = true;
    loaded.base = reinterpret_cast<std::uint64_t>(imageBase);
    char header[2] = {};
    loaded.startsWithMz = ReadProcessMemory(child.hProcess, imageBase, header,
                                            sizeof header, nullptr) &&
                          header[0] == 'M' && header[1] == 'Z';
  }
  TerminateProcess(child.hProcess, 1);
  WaitForSingleObject(child.hProcess, kPatienceMs);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return loaded;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX",
                static_cast<unsigned long long>(value));
  return text;
}

// Runs on both: the reading itself. Under Wine the base is the preferred
// one, as Wine maps every image there.
TEST(Aslr, ImageBaseOfASuspendedChildIsReadFromItsPeb) {
  const std::wstring launcher = LauncherUnderTest();
  const std::uint64_t preferred = PreferredBase(launcher);
  ASSERT_NE(preferred, 0u) << "not a PE32+ image: " << Utf8(launcher);
  const LoadedImage loaded = ImageBaseOfSuspendedChild(launcher);
  ASSERT_TRUE(loaded.read) << "the child's PEB could not be read";
  EXPECT_TRUE(loaded.startsWithMz)
      << "no MZ header at " << Hex(loaded.base) << " in the child";
  if (RunningOnWine()) {
    EXPECT_EQ(Hex(loaded.base), Hex(preferred))
        << "Wine maps an executable at its preferred base";
  }
}

TEST(Aslr, WindowsLoadsTheLauncherAwayFromItsPreferredBaseAboveFourGiB) {
  if (RunningOnWine())
    GTEST_SKIP() << OnlyWindowsAnswers(
        "Wine maps every image at its preferred base, so ASLR never happens");
  const std::wstring launcher = LauncherUnderTest();
  const std::uint64_t preferred = PreferredBase(launcher);
  const LoadedImage loaded = ImageBaseOfSuspendedChild(launcher);
  ASSERT_TRUE(loaded.read) << "the child's PEB could not be read";
  ASSERT_TRUE(loaded.startsWithMz);
  EXPECT_NE(Hex(loaded.base), Hex(preferred))
      << "the launcher was loaded at its preferred base: ASLR did not apply";
  EXPECT_GE(loaded.base, kFourGiB)
      << "loaded below 4 GiB: high-entropy ASLR did not apply";
}

// The detection the Windows-only checks rely on, against a second sign of
// Wine: the registry key every Wine prefix has and Windows does not.
TEST(Platform, WineIsDetectedByNtdllsExport) {
  HKEY key = nullptr;
  const bool wineKey = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wine", 0,
                                     KEY_READ, &key) == ERROR_SUCCESS;
  if (key != nullptr) RegCloseKey(key);
  EXPECT_EQ(RunningOnWine(), wineKey) << PlatformName();
  EXPECT_EQ(PlatformName().rfind(RunningOnWine() ? "Wine " : "Windows", 0), 0u)
      << PlatformName();
}

}  // namespace
}  // namespace e2e
