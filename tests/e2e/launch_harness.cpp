/*
 * Runs one launch from laying out the install to reading the interpreter's record, and builds the
 * command line that record is compared with. A launch that fails to start returns early, with the
 * status still at its sentinel and no record.
 */
#include "launch_harness.h"

namespace e2e {

RunResult RunOnce(const std::string& name, const RunSetup& setup) {
  RunResult result;
  result.scratch = MakeScratch(std::wstring(name.begin(), name.end()));
  result.installRoot = setup.installRoot.empty()
                           ? result.scratch.path + L"\\install"
                           : setup.installRoot;
  result.currentDirectory = result.scratch.path + L"\\elsewhere";
  CreateDirectoryW(result.currentDirectory.c_str(), nullptr);
  result.recordPath = result.scratch.path + L"\\record.bin";
  result.launcher = MakeInstall(result.installRoot, setup.parts);

  LaunchRequest request;
  request.program = result.launcher;
  request.commandLine =
      setup.commandLine.value_or(L"\"" + result.launcher + L"\"");
  request.currentDirectory = result.currentDirectory;
  request.recordPath = result.recordPath;
  request.ending = setup.ending;
  request.variables = setup.variables;
  const Launched launched = Launch(request);
  if (launched.process == nullptr) return result;
  // The box comes first: a launcher showing one doesn't end until OK is pressed, so waiting for
  // its exit first would time out.
  result.box = ReadAndDismissBox(launched);
  result.status = WaitForExit(launched);
  // The status keeps the sentinel, so the test still sees the timeout.
  if (result.status == kStillRunning) TerminateProcess(launched.process, 99);
  CloseHandle(launched.process);
  result.record = ReadRecord(result.recordPath);
  return result;
}

std::wstring ExpectedRuntimeCommandLine(const std::wstring& root,
                                        const std::wstring& tail) {
  // The blank before the tail stays even when the tail is empty. Quotes, switches and blanks add
  // 15 characters to the two paths and the tail.
  return L"\"" + root + L"\\runtime\\pythonw.exe\" -E -s -B \"" + root +
         L"\\studio\\app.py\" " + tail;
}

}  // namespace e2e
