// What the end-to-end tests share: laying out an install, starting the
// real launcher with an exact command line, reading its message box the
// way a user sees it, and reading what the stand-in interpreter recorded.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace e2e {

// Every wait in the suite is bounded by this, so a box or a process that
// never comes fails the test instead of hanging it. Generous, because
// Wine's first start of user32 in a process can take seconds.
constexpr DWORD kPatienceMs = 30000;

// The error mode every launch in the suite starts with: no Windows Error
// Reporting dialog for a crash (the stand-in crashes on purpose) and no
// critical-error box. Children inherit it (CreateProcess without
// CREATE_DEFAULT_ERROR_MODE), so the launcher and the interpreter it starts
// carry it too. Without it, whether a crash waits on a dialog depends on
// the machine's WER settings.
constexpr UINT kSuiteErrorMode = SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS;
void SetSuiteErrorMode();

// A fresh folder under the suite's temporary root, removed at the end of
// the test unless QUENLOW_E2E_KEEP is set.
struct Scratch {
  std::wstring path;
};
Scratch MakeScratch(const std::wstring& name);
void RemoveTree(const std::wstring& path);

// What goes into an install.
struct InstallParts {
  bool launcher = true;
  bool script = true;
  bool scriptIsFolder = false;
  bool interpreter = true;
  bool interpreterIsFolder = false;
  bool interpreterIsText = false;
  bool tclFolders = true;
};

// Lays out an install in `root` (created if absent) and returns the
// launcher's path in it.
std::wstring MakeInstall(const std::wstring& root, const InstallParts& parts);

// The environment variable's value; empty when it is not set.
std::wstring Variable(const wchar_t* name);

std::wstring LauncherUnderTest();
std::wstring StandinInterpreter();

// How to start the launcher. The command line is passed verbatim; the
// program path goes in lpApplicationName, so the two need not match.
struct LaunchRequest {
  std::wstring program;
  std::wstring commandLine;
  std::wstring currentDirectory;
  std::wstring recordPath;  // where the stand-in writes its record
  std::wstring ending;      // the stand-in's QUENLOW_TEST_ENDING
  std::vector<std::pair<std::wstring, std::wstring>> variables;  // extra
};

struct Launched {
  HANDLE process = nullptr;
  DWORD processId = 0;
};
Launched Launch(const LaunchRequest& request);

// A message box as its user sees it.
struct MessageBoxSeen {
  bool found = false;
  std::wstring caption;
  std::wstring text;
  std::vector<std::wstring> visibleButtons;  // their texts
  bool okIsTheOnlyButton = false;
  // Which standard icon the box's icon control shows, matched by its
  // pixels on screen: "error", "warning", "information", "question",
  // "none" (no icon control) or "unknown".
  std::string icon;
};

// Waits for a #32770 dialog of the process, reads it, and presses OK.
MessageBoxSeen ReadAndDismissBox(const Launched& launched);

// Waits for a #32770 dialog of another process than the launcher (the
// interpreter's own box, while the launcher waits), reads it, and presses
// OK; found is false when none came before the launcher ended.
MessageBoxSeen ReadAndDismissApplicationBox(const Launched& launched);

// The top-level windows the process shows now, visible or not.
std::vector<HWND> WindowsOf(DWORD processId);

// Every top-level window on the desktop now.
std::vector<HWND> AllTopLevelWindows();

// Waits for the process to end and returns its exit status, or the
// sentinel kStillRunning if it did not end in time.
constexpr DWORD kStillRunning = 0xFFFFFFF0;
DWORD WaitForExit(const Launched& launched, DWORD timeoutMs = kPatienceMs);

// The stand-in interpreter's record, or present == false if it never ran.
struct InterpreterRecord {
  bool present = false;
  std::wstring commandLine;
  std::wstring tclLibrary;
  std::wstring tkLibrary;
  std::wstring inherited;
  std::wstring currentDirectory;
  DWORD processId = 0;
  long long startCounter = 0;
  unsigned errorMode = 0;
};
InterpreterRecord ReadRecord(const std::wstring& path);
// Waits until the record exists and is complete.
InterpreterRecord WaitForRecord(const std::wstring& path);

// The install's and the current directory's contents, to show the
// launcher wrote nothing: relative path, size and last-write time.
std::vector<std::wstring> Snapshot(const std::wstring& root);

// Narrow text for test messages.
std::string Utf8(const std::wstring& text);

void WriteTextFile(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);

}  // namespace e2e
