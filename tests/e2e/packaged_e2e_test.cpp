// A distribution archive made by scripts/package, unpacked as a user
// would, launches. Run by tests/release/launches only, which packages,
// unpacks and names the folder in QUENLOW_E2E_PACKAGED.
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

}  // namespace
}  // namespace e2e
