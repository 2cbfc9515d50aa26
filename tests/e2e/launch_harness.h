// One launch of the real launcher in a fresh install, start to end.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace e2e {

// The texts a user must see, written out here rather than taken from the
// launcher's sources, so that a changed text fails the suite.
inline const std::wstring kLayoutIncompleteText =
    L"Extract the entire Quenlow ZIP first. Keep Quenlow.exe beside the "
    L"studio and runtime folders.";
inline const std::wstring kCommandLineTooLongText =
    L"The project or application path is too long for Windows.";
inline const std::wstring kRuntimeNotStartedText =
    L"Windows could not start the bundled Quenlow runtime.";
inline const std::wstring kRuntimeFailedText =
    L"Quenlow stopped unexpectedly. Please keep the ZIP for troubleshooting "
    L"and reopen the application.";

struct RunSetup {
  std::wstring installRoot;  // empty: a folder in the scratch folder
  InstallParts parts;
  // Unset: the quoted launcher path alone. Set, even to empty: verbatim.
  std::optional<std::wstring> commandLine;
  std::wstring ending;  // the stand-in interpreter's ending
  std::vector<std::pair<std::wstring, std::wstring>> variables;
};

struct RunResult {
  Scratch scratch;
  std::wstring installRoot;
  std::wstring launcher;
  std::wstring currentDirectory;  // where the launcher was started
  std::wstring recordPath;
  MessageBoxSeen box;
  DWORD status = kStillRunning;
  InterpreterRecord record;
};

// Lays out the install, starts the launcher from a current directory
// outside it, reads and dismisses any box, and collects the exit status.
RunResult RunOnce(const std::string& name, const RunSetup& setup);

// The command line the interpreter must receive for `root` and `tail`.
std::wstring ExpectedRuntimeCommandLine(const std::wstring& root,
                                        const std::wstring& tail);

}  // namespace e2e
