// A distribution archive made by scripts/package, unpacked as a user
// would, or its installer's install, launches. Run by tests/release/launches,
// tests/release/installer_test.py and tests/release/real_runtime_test.py
// only, which package, unpack or install, and name the folder in
// QUENLOW_E2E_PACKAGED.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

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

// Opens `project` through the shell, as Explorer does, with
// QUENLOW_TEST_RECORD set to `recordPath` for the interpreter, and returns
// the exit status of the process the shell started.
DWORD OpenThroughTheShell(const std::wstring& project,
                          const std::wstring& recordPath) {
  // The shell starts the launcher with this process's environment, and the
  // launcher hands it on to the interpreter, which records there.
  EXPECT_TRUE(
      SetEnvironmentVariableW(L"QUENLOW_TEST_RECORD", recordPath.c_str()));
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = project.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&info);
  EXPECT_TRUE(opened) << "error " << GetLastError();
  EXPECT_NE(info.hProcess, nullptr) << "the shell started no process";
  DWORD exitCode = kStillRunning;
  if (opened && info.hProcess != nullptr) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, kPatienceMs), WAIT_OBJECT_0);
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hProcess);
  }
  SetEnvironmentVariableW(L"QUENLOW_TEST_RECORD", nullptr);
  return exitCode;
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
  EXPECT_EQ(OpenThroughTheShell(project, recordPath), 0u);
  const InterpreterRecord record = ReadRecord(recordPath);
  ASSERT_TRUE(record.present) << "the interpreter was not started";
  EXPECT_EQ(
      Utf8(record.commandLine),
      Utf8(ExpectedRuntimeCommandLine(installRoot, L"\"" + project + L"\"")));
}

// The real interpreter, for tests/release/real_runtime_test.py, which
// checks what it recorded. QUENLOW_E2E_PACKAGED names the install,
// QUENLOW_E2E_TAIL the launcher's argument tail, QUENLOW_E2E_RECORD the
// record's path and QUENLOW_E2E_ENDING the script's exit code. Exit code 0
// must end in status 0 with no box, any other in the one "stopped
// unexpectedly" box and status 1.
TEST(RealRuntime, LaunchEndsAsTheScriptDoes) {
  const std::wstring installRoot = Variable(L"QUENLOW_E2E_PACKAGED");
  ASSERT_FALSE(installRoot.empty()) << "QUENLOW_E2E_PACKAGED is not set";
  const std::wstring tail = Variable(L"QUENLOW_E2E_TAIL");
  const std::wstring ending = Variable(L"QUENLOW_E2E_ENDING");
  Scratch scratch = MakeScratch(L"real-runtime");
  LaunchRequest request;
  request.program = installRoot + L"\\Quenlow.exe";
  request.commandLine =
      L"\"" + request.program + L"\"" + (tail.empty() ? L"" : L" " + tail);
  request.currentDirectory = scratch.path;
  request.recordPath = Variable(L"QUENLOW_E2E_RECORD");
  request.ending = ending;
  const Launched launched = Launch(request);
  ASSERT_NE(launched.process, nullptr);
  const MessageBoxSeen box = ReadAndDismissBox(launched);
  const DWORD status = WaitForExit(launched);
  CloseHandle(launched.process);
  if (ending.empty() || ending == L"0") {
    EXPECT_FALSE(box.found) << Utf8(box.text);
    EXPECT_EQ(status, 0u);
  } else {
    ASSERT_TRUE(box.found) << "no box for exit code " << Utf8(ending);
    EXPECT_EQ(Utf8(box.caption), "Quenlow");
    EXPECT_EQ(Utf8(box.text), Utf8(kRuntimeFailedText));
    EXPECT_EQ(status, 1u);
  }
}

// The example application failing under the real interpreter, for
// tests/release/real_runtime_test.py, which plants the exception:
// QUENLOW_E2E_PACKAGED names the install and QUENLOW_E2E_RECORD the
// record's path. The application's own box, which says where its crash
// report is, comes first, from the interpreter's process; once it is
// dismissed the interpreter ends with 1, and the launcher's "stopped
// unexpectedly" box follows. The application's text is printed between
// markers for the test to read.
TEST(RealRuntime, ApplicationReportsItsCrashThenTheLauncherSaysSo) {
  const std::wstring installRoot = Variable(L"QUENLOW_E2E_PACKAGED");
  ASSERT_FALSE(installRoot.empty()) << "QUENLOW_E2E_PACKAGED is not set";
  Scratch scratch = MakeScratch(L"real-runtime-crash");
  LaunchRequest request;
  request.program = installRoot + L"\\Quenlow.exe";
  request.commandLine = L"\"" + request.program + L"\"";
  request.currentDirectory = scratch.path;
  request.recordPath = Variable(L"QUENLOW_E2E_RECORD");
  const Launched launched = Launch(request);
  ASSERT_NE(launched.process, nullptr);
  const MessageBoxSeen report = ReadAndDismissApplicationBox(launched);
  ASSERT_TRUE(report.found) << "the application showed no box of its own";
  EXPECT_EQ(Utf8(report.caption), "Quenlow");
  EXPECT_EQ(report.icon, "error");
  std::printf("application box <<<%s>>>\n", Utf8(report.text).c_str());
  const MessageBoxSeen box = ReadAndDismissBox(launched);
  const DWORD status = WaitForExit(launched);
  CloseHandle(launched.process);
  ASSERT_TRUE(box.found) << "no launcher box after the application's";
  EXPECT_EQ(Utf8(box.text), Utf8(kRuntimeFailedText));
  EXPECT_EQ(status, 1u);
}

// The installed launcher with the real interpreter, opened through the
// shell: QUENLOW_E2E_PROJECT_FILE names the project file and
// QUENLOW_E2E_RECORD where the script records what it received.
TEST(RealRuntime, ShellOpensAProjectFile) {
  const std::wstring project = Variable(L"QUENLOW_E2E_PROJECT_FILE");
  const std::wstring recordPath = Variable(L"QUENLOW_E2E_RECORD");
  ASSERT_FALSE(project.empty()) << "QUENLOW_E2E_PROJECT_FILE is not set";
  ASSERT_FALSE(recordPath.empty()) << "QUENLOW_E2E_RECORD is not set";
  EXPECT_EQ(OpenThroughTheShell(project, recordPath), 0u);
}

}  // namespace
}  // namespace e2e
