// What the interpreter receives from a real launch: its command line, its
// environment and its current directory, for installs in awkward places.
// And what the launcher leaves alone: the files, the screen, the wait.
#include <gtest/gtest.h>

#include "launch_harness.h"
#include "platform_probe.h"
// After <windows.h>, which it needs but does not include.
#include <psapi.h>

namespace e2e {
namespace {

const std::wstring kProjectTail = L"\"D:\\My Projects\\demo.qlw\" --open";

void ExpectInterpreterGot(const RunResult& run, const std::wstring& tail) {
  ASSERT_TRUE(run.record.present) << Utf8(run.box.text);
  EXPECT_EQ(Utf8(run.record.commandLine),
            Utf8(ExpectedRuntimeCommandLine(run.installRoot, tail)));
  EXPECT_EQ(Utf8(run.record.tclLibrary),
            Utf8(run.installRoot + L"\\runtime\\tcl\\tcl8.6"));
  EXPECT_EQ(Utf8(run.record.tkLibrary),
            Utf8(run.installRoot + L"\\runtime\\tcl\\tk8.6"));
  EXPECT_EQ(Utf8(run.record.currentDirectory), Utf8(run.currentDirectory));
  EXPECT_FALSE(run.box.found) << Utf8(run.box.text);
  EXPECT_EQ(run.status, 0u);
}

struct RootCase {
  const char* label;
  std::wstring folder;  // under the scratch folder
};

void PrintTo(const RootCase& c, std::ostream* out) { *out << c.label; }

class InstallFolder : public ::testing::TestWithParam<RootCase> {};

TEST_P(InstallFolder, InterpreterGetsQuotedPathsAndTheTail) {
  RunSetup setup;
  Scratch scratch = MakeScratch(L"root");
  setup.installRoot = scratch.path + L"\\" + GetParam().folder;
  setup.commandLine =
      L"\"" + setup.installRoot + L"\\Quenlow.exe\" " + kProjectTail;
  ExpectInterpreterGot(RunOnce(GetParam().label, setup), kProjectTail);
}

INSTANTIATE_TEST_SUITE_P(
    Awkward, InstallFolder,
    ::testing::Values(RootCase{"Blanks", L"My Apps\\Quenlow 0.10"},
                      RootCase{"NonBmp", L"\U0001F600 Qu\u00e9nlow \U00020000"},
                      RootCase{"PercentSigns", L"100% %ls %s"},
                      RootCase{"Nested", L"a\\b\\c\\d\\e\\f\\g"}),
    [](const ::testing::TestParamInfo<RootCase>& info) {
      return std::string(info.param.label);
    });

// The suite maps a drive letter to a folder of its own, so the launcher can
// sit at a drive's root and the install root is the bare drive ("Q:").
TEST(DriveRoot, InstallRootIsTheBareDrive) {
  wchar_t drive[8] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"QUENLOW_E2E_DRIVE", drive, 8), 0u)
      << "the suite maps no drive";
  const std::wstring root = drive;
  RemoveTree(root + L"\\runtime");
  RemoveTree(root + L"\\studio");
  DeleteFileW((root + L"\\Quenlow.exe").c_str());
  RunSetup setup;
  setup.installRoot = root;
  setup.commandLine = L"Quenlow.exe " + kProjectTail;
  const RunResult run = RunOnce("drive", setup);
  ExpectInterpreterGot(run, kProjectTail);
  const std::string expected =
      "\"" + Utf8(root) + "\\runtime\\pythonw.exe\" -E";
  EXPECT_EQ(Utf8(run.record.commandLine).substr(0, expected.size()), expected);
}

// The suite's error mode reaches the interpreter through the launcher, so
// the crash case ends instead of waiting on Windows Error Reporting's
// dialog. Measured with Wine 8.0: a child starts with error mode 0 whatever
// its parent's, so only Windows answers; Wine starts its debugger for a
// crash whatever the mode, and the suite's prefix turns that off.
TEST(Environment, InterpreterInheritsTheSuitesErrorMode) {
  EXPECT_EQ(GetErrorMode() & kSuiteErrorMode, kSuiteErrorMode)
      << "the suite did not set its error mode before launching";
  if (RunningOnWine())
    GTEST_SKIP() << OnlyWindowsAnswers(
        "Wine does not hand a process's error mode to the processes it "
        "starts");
  const RunResult run = RunOnce("errormode", RunSetup{});
  ASSERT_TRUE(run.record.present) << Utf8(run.box.text);
  EXPECT_EQ(run.record.errorMode & kSuiteErrorMode, kSuiteErrorMode)
      << run.record.errorMode;
}

TEST(Layout, FolderNamedAppPyAndMissingTclTkStillLaunch) {
  RunSetup setup;
  setup.parts.scriptIsFolder = true;
  setup.parts.tclFolders = false;
  const RunResult run = RunOnce("odd-layout", setup);
  ExpectInterpreterGot(run, L"");
  EXPECT_FALSE(Exists(run.installRoot + L"\\runtime\\tcl"));
}

TEST(Environment, LibraryVariablesAreOverwrittenOthersInherited) {
  RunSetup setup;
  setup.variables = {{L"TCL_LIBRARY", L"C:\\other\\tcl8.6"},
                     {L"TK_LIBRARY", L"C:\\other\\tk8.6"},
                     {L"QUENLOW_TEST_INHERITED", L"kept %PATH% \u00e9"}};
  const RunResult run = RunOnce("variables", setup);
  ExpectInterpreterGot(run, L"");
  EXPECT_EQ(Utf8(run.record.inherited), Utf8(L"kept %PATH% \u00e9"));
}

TEST(Environment, UnsetVariableStaysUnset) {
  RunSetup setup;
  setup.variables = {{L"QUENLOW_TEST_INHERITED", L""}};
  const RunResult run = RunOnce("unset", setup);
  ExpectInterpreterGot(run, L"");
  EXPECT_EQ(Utf8(run.record.inherited), "<unset>");
}

TEST(Files, LauncherWritesNothingOnSuccessOrFailure) {
  for (const std::wstring ending : {L"exit 0", L"exit 3"}) {
    Scratch scratch = MakeScratch(L"nowrite");
    const std::wstring root = scratch.path + L"\\install";
    const std::wstring elsewhere = scratch.path + L"\\elsewhere";
    CreateDirectoryW(elsewhere.c_str(), nullptr);
    LaunchRequest request;
    request.program = MakeInstall(root, InstallParts{});
    request.commandLine = L"Quenlow.exe project.qlw";
    request.currentDirectory = elsewhere;
    request.recordPath = scratch.path + L"\\record.bin";
    request.ending = ending;
    const std::vector<std::wstring> installBefore = Snapshot(root);
    const std::vector<std::wstring> elsewhereBefore = Snapshot(elsewhere);
    const Launched launched = Launch(request);
    ASSERT_NE(launched.process, nullptr);
    ReadAndDismissBox(launched);
    EXPECT_NE(WaitForExit(launched), kStillRunning);
    CloseHandle(launched.process);
    EXPECT_EQ(Snapshot(root), installBefore);
    EXPECT_EQ(Snapshot(elsewhere), elsewhereBefore);
  }
}

bool HasModule(HANDLE process, const wchar_t* wanted) {
  HMODULE modules[512];
  DWORD bytes = 0;
  if (!EnumProcessModules(process, modules, sizeof modules, &bytes))
    return false;
  for (DWORD i = 0; i < bytes / sizeof(HMODULE); ++i) {
    wchar_t name[MAX_PATH] = {};
    GetModuleBaseNameW(process, modules[i], name, MAX_PATH);
    if (_wcsicmp(name, wanted) == 0) return true;
  }
  return false;
}

// While the interpreter runs, the launcher is alive, blocked in its wait,
// with no window and without the windowing system loaded. Ending the
// interpreter from outside is a failure like any other nonzero end.
TEST(Waiting, LauncherWaitsQuietlyUntilTheInterpreterIsEnded) {
  Scratch scratch = MakeScratch(L"wait");
  const std::wstring elsewhere = scratch.path + L"\\elsewhere";
  CreateDirectoryW(elsewhere.c_str(), nullptr);
  LaunchRequest request;
  request.program = MakeInstall(scratch.path + L"\\install", InstallParts{});
  request.commandLine = L"Quenlow.exe";
  request.currentDirectory = elsewhere;
  request.recordPath = scratch.path + L"\\record.bin";
  request.ending = L"wait";
  const Launched launched = Launch(request);
  ASSERT_NE(launched.process, nullptr);
  const InterpreterRecord record = WaitForRecord(request.recordPath);
  ASSERT_TRUE(record.present);
  // Long enough for a launcher that does not wait to have ended.
  EXPECT_EQ(WaitForSingleObject(launched.process, 2000),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(WindowsOf(launched.processId).empty());
  EXPECT_TRUE(HasModule(launched.process, L"kernel32.dll"))
      << "module list unreadable";
  EXPECT_FALSE(HasModule(launched.process, L"user32.dll"));

  HANDLE interpreter =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, record.processId);
  ASSERT_NE(interpreter, nullptr);
  TerminateProcess(interpreter, 7);
  WaitForSingleObject(interpreter, kPatienceMs);
  CloseHandle(interpreter);
  const MessageBoxSeen box = ReadAndDismissBox(launched);
  EXPECT_EQ(Utf8(box.text), Utf8(kRuntimeFailedText));
  EXPECT_EQ(WaitForExit(launched), 1u);
  CloseHandle(launched.process);
}

}  // namespace
}  // namespace e2e
