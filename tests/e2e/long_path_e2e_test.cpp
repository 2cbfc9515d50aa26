// An install folder too deep for Windows' path limit. The launcher has no
// manifest that declares it long-path aware, so Windows holds its file
// calls to MAX_PATH (259 characters and the NUL) whatever the system's
// LongPathsEnabled says. Wine's file calls have no such limit, but its
// CreateProcessW does.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "launch_harness.h"
#include "platform_probe.h"

namespace e2e {
namespace {

constexpr std::size_t kMaxPath = 259;
// The launcher's own path (root + 12) and studio\app.py (root + 14) fit;
// runtime\pythonw.exe (root + 20) does not.
constexpr std::size_t kDeepRootLength = 242;
static_assert(kDeepRootLength + 14 <= kMaxPath, "app.py must fit");
static_assert(kDeepRootLength + 20 > kMaxPath, "pythonw.exe must not fit");

// The \\?\ form, which lets this test make what the launcher cannot reach.
std::wstring Extended(const std::wstring& path) { return L"\\\\?\\" + path; }

bool MakeFolderChain(const std::wstring& path) {
  for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
       at = path.find(L'\\', at + 1))
    CreateDirectoryW(Extended(path.substr(0, at)).c_str(), nullptr);
  return CreateDirectoryW(Extended(path).c_str(), nullptr) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

bool WriteFileAt(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(Extended(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                nullptr) &&
      written == bytes.size();
  CloseHandle(file);
  return ok;
}

// `base` extended with folders to exactly `length` characters.
std::wstring DeepFolder(const std::wstring& base, std::size_t length) {
  std::wstring root = base;
  while (root.size() < length) {
    std::size_t step = std::min<std::size_t>(101, length - root.size());
    // A step of one would be a bare backslash: leave two for the last.
    if (length - root.size() - step == 1) --step;
    root += L"\\" + std::wstring(step - 1, L'd');
  }
  return root;
}

struct DeepRun {
  MessageBoxSeen box;
  DWORD status = kStillRunning;
  bool interpreterStarted = false;
};

// Lays out an install whose folder is `rootLength` characters long and
// starts its launcher.
DeepRun RunDeepInstall(std::size_t rootLength) {
  DeepRun run;
  Scratch scratch = MakeScratch(L"deep");
  EXPECT_LT(scratch.path.size() + 2, rootLength)
      << "the temporary folder is already too deep: " << Utf8(scratch.path);
  const std::wstring root = DeepFolder(scratch.path + L"\\i", rootLength);
  EXPECT_EQ(root.size(), rootLength);
  const std::wstring launcher = root + L"\\Quenlow.exe";
  const bool laidOut =
      MakeFolderChain(root + L"\\studio") &&
      MakeFolderChain(root + L"\\runtime\\tcl\\tcl8.6") &&
      MakeFolderChain(root + L"\\runtime\\tcl\\tk8.6") &&
      WriteFileAt(root + L"\\studio\\app.py", "import sys\n") &&
      CopyFileW(LauncherUnderTest().c_str(), Extended(launcher).c_str(),
                FALSE) &&
      CopyFileW(StandinInterpreter().c_str(),
                Extended(root + L"\\runtime\\pythonw.exe").c_str(), FALSE);
  EXPECT_TRUE(laidOut) << "the install could not be laid out";
  LaunchRequest request;
  request.program = launcher;
  request.commandLine = L"\"" + launcher + L"\"";
  request.currentDirectory = scratch.path;
  request.recordPath = scratch.path + L"\\record.bin";
  const Launched launched = Launch(request);
  EXPECT_NE(launched.process, nullptr) << "the launcher did not start";
  if (laidOut && launched.process != nullptr) {
    run.box = ReadAndDismissBox(launched);
    run.status = WaitForExit(launched);
    CloseHandle(launched.process);
    run.interpreterStarted = ReadRecord(request.recordPath).present;
  }
  // The scratch folder's removal cannot reach this deep without \\?\.
  RemoveTree(Extended(scratch.path));
  return run;
}

// The control: 238 characters leave runtime\pythonw.exe at 258, which
// fits, so it launches on both.
TEST(LongPath, InstallJustShallowEnoughLaunches) {
  const DeepRun run = RunDeepInstall(kMaxPath - 21);
  EXPECT_FALSE(run.box.found) << Utf8(run.box.text);
  EXPECT_EQ(run.status, 0u);
  EXPECT_TRUE(run.interpreterStarted);
}

TEST(LongPath, InstallTooDeepForTheInterpreterPath) {
  const DeepRun run = RunDeepInstall(kDeepRootLength);
  ASSERT_TRUE(run.box.found) << "no message box";
  EXPECT_EQ(run.status, 1u);
  EXPECT_FALSE(run.interpreterStarted);
  if (RunningOnWine()) {
    // Measured on Wine 8: GetFileAttributesW has no limit there and finds
    // the interpreter, but CreateProcessW copies the program's name into a
    // MAX_PATH buffer and fails, so the user is told the runtime could not
    // be started.
    EXPECT_EQ(Utf8(run.box.text), Utf8(kRuntimeNotStartedText));
  } else {
    // Windows: GetFileAttributesW fails on the 262-character interpreter
    // path, so the user is told the install is incomplete.
    EXPECT_EQ(Utf8(run.box.text), Utf8(kLayoutIncompleteText));
  }
}

}  // namespace
}  // namespace e2e
