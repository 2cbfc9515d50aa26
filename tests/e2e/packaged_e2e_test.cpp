// A distribution archive made by scripts/package, unpacked as a user
// would, or its installer's install, launches. Run by tests/release/launches
// and tests/release/installer_test.py only, which package, unpack or
// install, and name the folder in QUENLOW_E2E_PACKAGED.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include "launch_harness.h"

namespace e2e {
namespace {

TEST(Packaged, UnpackedArchiveLaunchesTheInterpreter) {
  wchar_t root[32768] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"QUENLOW_E2E_PACKAGED", root, 32768), 0u);
  const std::wstring installRoot = root;
  Scratch scratch = MakeScratch(L"packaged");
  LaunchRequest request;
  request.program = installRoot + L"\\Quenlow.exe";
  request.commandLine = L"\"" + request.program + L"\" \"D:\\a project.qlw\"";
  request.currentDirectory = scratch.path;
  request.recordPath = scratch.path + L"\\record.bin";
  const Launched launched = Launch(request);
  ASSERT_NE(launched.process, nullptr);
  const MessageBoxSeen box = ReadAndDismissBox(launched);
  EXPECT_FALSE(box.found) << Utf8(box.text);
  EXPECT_EQ(WaitForExit(launched), 0u);
  CloseHandle(launched.process);
  const InterpreterRecord record = ReadRecord(request.recordPath);
  ASSERT_TRUE(record.present);
  EXPECT_EQ(
      Utf8(record.commandLine),
      Utf8(ExpectedRuntimeCommandLine(installRoot, L"\"D:\\a project.qlw\"")));
  EXPECT_EQ(Utf8(record.tkLibrary),
            Utf8(installRoot + L"\\runtime\\tcl\\tk8.6"));
}

// The shell's "open" on a project file starts the installed launcher,
// which starts the interpreter with exactly the quoted project path: the
// installer's file type, end to end. QUENLOW_E2E_INSTALLED names the
// install folder, QUENLOW_E2E_PROJECT_FILE the project file.
TEST(Installed, ShellOpensAProjectFileInTheLauncher) {
  const std::wstring installRoot = Variable(L"QUENLOW_E2E_INSTALLED");
  const std::wstring project = Variable(L"QUENLOW_E2E_PROJECT_FILE");
  ASSERT_FALSE(installRoot.empty()) << "QUENLOW_E2E_INSTALLED is not set";
  ASSERT_FALSE(project.empty()) << "QUENLOW_E2E_PROJECT_FILE is not set";
  Scratch scratch = MakeScratch(L"installed");
  const std::wstring recordPath = scratch.path + L"\\record.bin";
  // The shell starts the launcher with this process's environment, and the
  // launcher hands it on to the stand-in, which records there.
  ASSERT_TRUE(
      SetEnvironmentVariableW(L"QUENLOW_TEST_RECORD", recordPath.c_str()));
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = project.c_str();
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(ShellExecuteExW(&info)) << "error " << GetLastError();
  ASSERT_NE(info.hProcess, nullptr) << "the shell started no process";
  ASSERT_EQ(WaitForSingleObject(info.hProcess, kPatienceMs), WAIT_OBJECT_0);
  DWORD exitCode = 1;
  GetExitCodeProcess(info.hProcess, &exitCode);
  CloseHandle(info.hProcess);
  SetEnvironmentVariableW(L"QUENLOW_TEST_RECORD", nullptr);
  EXPECT_EQ(exitCode, 0u);
  const InterpreterRecord record = ReadRecord(recordPath);
  ASSERT_TRUE(record.present) << "the interpreter was not started";
  EXPECT_EQ(
      Utf8(record.commandLine),
      Utf8(ExpectedRuntimeCommandLine(installRoot, L"\"" + project + L"\"")));
}

}  // namespace
}  // namespace e2e
