#include "launch_sequence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launch_layout.h"
#include "platform_standin.h"

namespace {

using Names = std::vector<std::string>;

const std::u16string kLauncher = u"C:\\Tools\\Quenlow\\Quenlow.exe";
const std::u16string kInterpreter = u"C:\\Tools\\Quenlow\\runtime\\pythonw.exe";
const std::u16string kScript = u"C:\\Tools\\Quenlow\\studio\\app.py";
constexpr platform::DWORD kFile = 0x20;    // FILE_ATTRIBUTE_ARCHIVE
constexpr platform::DWORD kFolder = 0x10;  // FILE_ATTRIBUTE_DIRECTORY
constexpr platform::DWORD kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kErrorIconOkOnly = 0x10;

// A complete install whose interpreter ends with `exitCode`.
standin::Script Installed(platform::DWORD exitCode = 0) {
  standin::Script script;
  script.modulePath = kLauncher;
  script.moduleLength = static_cast<platform::DWORD>(kLauncher.size());
  script.attributes = {{kScript, kFile}, {kInterpreter, kFile}};
  script.exitCode = exitCode;
  return script;
}

const Names kFullRun = {"GetModuleFileNameW",
                        "GetFileAttributesW",
                        "GetFileAttributesW",
                        "SetEnvironmentVariableW",
                        "SetEnvironmentVariableW",
                        "CreateProcessW",
                        "CloseHandle",
                        "WaitForSingleObject",
                        "GetExitCodeProcess",
                        "CloseHandle"};

Names FullRunThen(const std::string& last) {
  Names names = kFullRun;
  names.push_back(last);
  return names;
}

// Each outcome: what the platform does, the calls made in order, the
// message shown (none for success) and the exit status.
struct OutcomeCase {
  const char* label;
  standin::Script script;
  Names calls;
  LaunchOutcome outcome;
  int status;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.label; }

standin::Script WithModule(std::u16string path, platform::DWORD length) {
  standin::Script script = Installed();
  script.modulePath = std::move(path);
  script.moduleLength = length;
  return script;
}

standin::Script Without(const std::u16string& path) {
  standin::Script script = Installed();
  script.attributes.erase(path);
  return script;
}

standin::Script NotStarting() {
  standin::Script script = Installed();
  script.processStarts = false;
  return script;
}

standin::Script ExitCodeUnreadable() {
  standin::Script script = Installed(0);
  script.exitCodeReadable = false;
  return script;
}

const OutcomeCase kOutcomeCases[] = {
    {"ModulePathFailed",
     WithModule(u"", 0),
     {"GetModuleFileNameW", "MessageBoxW"},
     LaunchOutcome::ModulePathUnusable,
     1},
    {"ModulePathTruncated",
     WithModule(kLauncher, 32768),
     {"GetModuleFileNameW", "MessageBoxW"},
     LaunchOutcome::ModulePathUnusable,
     1},
    {"NoBackslash",
     WithModule(u"Quenlow.exe", 11),
     {"GetModuleFileNameW", "MessageBoxW"},
     LaunchOutcome::FolderNotFound,
     1},
    {"ScriptMissing",
     Without(kScript),
     {"GetModuleFileNameW", "GetFileAttributesW", "MessageBoxW"},
     LaunchOutcome::LayoutIncomplete,
     1},
    {"InterpreterMissing",
     Without(kInterpreter),
     {"GetModuleFileNameW", "GetFileAttributesW", "GetFileAttributesW",
      "MessageBoxW"},
     LaunchOutcome::LayoutIncomplete,
     1},
    {"NotStarted",
     NotStarting(),
     {"GetModuleFileNameW", "GetFileAttributesW", "GetFileAttributesW",
      "SetEnvironmentVariableW", "SetEnvironmentVariableW", "CreateProcessW",
      "MessageBoxW"},
     LaunchOutcome::RuntimeNotStarted,
     1},
    {"ExitCodeOne", Installed(1), FullRunThen("MessageBoxW"),
     LaunchOutcome::RuntimeFailed, 1},
    {"ExitCodeTwo", Installed(2), FullRunThen("MessageBoxW"),
     LaunchOutcome::RuntimeFailed, 1},
    {"StillActiveCode", Installed(259), FullRunThen("MessageBoxW"),
     LaunchOutcome::RuntimeFailed, 1},
    {"AccessViolation", Installed(0xC0000005), FullRunThen("MessageBoxW"),
     LaunchOutcome::RuntimeFailed, 1},
    {"ExitCodeUnreadable", ExitCodeUnreadable(), FullRunThen("MessageBoxW"),
     LaunchOutcome::RuntimeFailed, 1},
    {"Succeeded", Installed(0), kFullRun, LaunchOutcome::RuntimeSucceeded, 0},
};

class Outcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcome, CallsInOrderShowsOneMessageAndReturnsStatus) {
  const OutcomeCase& c = GetParam();
  standin::Reset(c.script);
  EXPECT_EQ(RunLauncher(u"\"D:\\project.qlw\""), c.status);
  EXPECT_EQ(standin::CallNames(), c.calls);
  const standin::Call* box = standin::FindCall("MessageBoxW");
  if (c.outcome == LaunchOutcome::RuntimeSucceeded) {
    EXPECT_EQ(box, nullptr);
    return;
  }
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text, LaunchOutcomeMessage(c.outcome));
  EXPECT_EQ(box->handle, nullptr);
  EXPECT_EQ(box->value, u"Quenlow");
  EXPECT_EQ(box->number, kErrorIconOkOnly);
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, Outcome,
                         ::testing::ValuesIn(kOutcomeCases),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(Messages, AreTheFixedTexts) {
  const std::pair<LaunchOutcome, std::u16string> expected[] = {
      {LaunchOutcome::ModulePathUnusable,
       u"Extract Quenlow to a shorter folder path and launch it again."},
      {LaunchOutcome::FolderNotFound, u"Unable to locate the Quenlow folder."},
      {LaunchOutcome::LayoutIncomplete,
       u"Extract the entire Quenlow ZIP first. Keep Quenlow.exe beside the "
       u"studio and runtime folders."},
      {LaunchOutcome::CommandLineTooLong,
       u"The project or application path is too long for Windows."},
      {LaunchOutcome::RuntimeNotStarted,
       u"Windows could not start the bundled Quenlow runtime."},
      {LaunchOutcome::RuntimeFailed,
       u"Quenlow stopped unexpectedly. Please keep the ZIP for troubleshooting "
       u"and reopen the application."},
  };
  for (const auto& [outcome, text] : expected) {
    EXPECT_EQ(std::u16string(LaunchOutcomeMessage(outcome)), text);
  }
  EXPECT_EQ(LaunchOutcomeMessage(LaunchOutcome::RuntimeSucceeded), nullptr);
}

TEST(LaunchSequence, AsksForItsOwnPathIntoAFullBuffer) {
  standin::Reset(Installed());
  RunLauncher(u"");
  const standin::Call& call = standin::Calls().front();
  EXPECT_EQ(call.handle, nullptr);
  EXPECT_EQ(call.number, kPathCapacity);
}

TEST(LaunchSequence, ProbesScriptFirstAndNeverTheInterpreterWithoutIt) {
  standin::Reset(Installed());
  RunLauncher(u"");
  EXPECT_EQ(standin::Calls()[1].text, kScript);
  EXPECT_EQ(standin::Calls()[2].text, kInterpreter);

  standin::Reset(Without(kScript));
  RunLauncher(u"");
  for (const standin::Call& call : standin::Calls())
    EXPECT_NE(call.text, kInterpreter) << call.name;
}

TEST(LaunchSequence, FolderNamedLikeTheScriptCountsAsPresent) {
  standin::Script script = Installed();
  script.attributes[kScript] = kFolder;
  standin::Reset(script);
  EXPECT_EQ(RunLauncher(u""), 0);
}

TEST(LaunchSequence, SetsBothLibraryVariablesEvenWhenTheTailIsTooLong) {
  standin::Reset(Installed());
  const std::u16string tail(32767, u'x');
  EXPECT_EQ(RunLauncher(tail.c_str()), 1);
  EXPECT_EQ(standin::CallNames(),
            (Names{"GetModuleFileNameW", "GetFileAttributesW",
                   "GetFileAttributesW", "SetEnvironmentVariableW",
                   "SetEnvironmentVariableW", "MessageBoxW"}));
  const std::vector<standin::Call>& calls = standin::Calls();
  EXPECT_EQ(calls[3].text, u"TCL_LIBRARY");
  EXPECT_EQ(calls[3].value, u"C:\\Tools\\Quenlow\\runtime\\tcl\\tcl8.6");
  EXPECT_EQ(calls[4].text, u"TK_LIBRARY");
  EXPECT_EQ(calls[4].value, u"C:\\Tools\\Quenlow\\runtime\\tcl\\tk8.6");
  EXPECT_EQ(calls[5].text,
            LaunchOutcomeMessage(LaunchOutcome::CommandLineTooLong));
}

TEST(LaunchSequence, StartsTheInterpreterExactlyAsSpecified) {
  standin::Reset(Installed());
  RunLauncher(u"\"D:\\My Projects\\a.qlw\" --flag");
  const standin::Call* start = standin::FindCall("CreateProcessW");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->value, kInterpreter);
  EXPECT_EQ(start->text,
            u"\"C:\\Tools\\Quenlow\\runtime\\pythonw.exe\" -E -s -B "
            u"\"C:\\Tools\\Quenlow\\studio\\app.py\" "
            u"\"D:\\My Projects\\a.qlw\" --flag");
  EXPECT_TRUE(start->commandLineWritable);
  EXPECT_EQ(start->processAttributes, nullptr);
  EXPECT_EQ(start->threadAttributes, nullptr);
  EXPECT_EQ(start->inheritHandles, 0);
  EXPECT_EQ(start->creationFlags, 0u);
  EXPECT_EQ(start->environment, nullptr);
  EXPECT_EQ(start->currentDirectory, nullptr);
  EXPECT_TRUE(start->processInformationZeroed);
  // All zero but the size, which is 104 for the x86-64 record.
  platform::STARTUPINFOW expected = {};
  expected.cb = 104;
  EXPECT_EQ(std::memcmp(&start->startupInfo, &expected, sizeof expected), 0);
  EXPECT_EQ(start->startupInfo.cb, 104u);
}

TEST(LaunchSequence, ClosesThreadBeforeWaitingAndProcessAfterReading) {
  standin::Reset(Installed(3));
  RunLauncher(u"");
  const std::vector<standin::Call>& calls = standin::Calls();
  ASSERT_EQ(standin::CallNames(), FullRunThen("MessageBoxW"));
  EXPECT_EQ(calls[6].handle, standin::kThreadHandle);
  EXPECT_EQ(calls[7].handle, standin::kProcessHandle);
  EXPECT_EQ(calls[7].number, kInfinite);
  EXPECT_EQ(calls[8].handle, standin::kProcessHandle);
  EXPECT_EQ(calls[9].handle, standin::kProcessHandle);
}

TEST(LaunchSequence, ExitCodeIsPresetToOneBeforeItIsRead) {
  standin::Reset(Installed());
  RunLauncher(u"");
  EXPECT_EQ(standin::FindCall("GetExitCodeProcess")->number, 1u);
}

TEST(LaunchSequence, BothHandlesClosedOnEveryPathAfterAStart) {
  for (const standin::Script& script :
       {Installed(0), Installed(1), ExitCodeUnreadable()}) {
    standin::Reset(script);
    RunLauncher(u"");
    int threadCloses = 0;
    int processCloses = 0;
    for (const standin::Call& call : standin::Calls()) {
      if (call.name != "CloseHandle") continue;
      threadCloses += call.handle == standin::kThreadHandle;
      processCloses += call.handle == standin::kProcessHandle;
    }
    EXPECT_EQ(threadCloses, 1);
    EXPECT_EQ(processCloses, 1);
  }
}

TEST(LaunchSequence, NothingToCloseWhenTheStartFails) {
  standin::Reset(NotStarting());
  RunLauncher(u"");
  EXPECT_EQ(standin::FindCall("CloseHandle"), nullptr);
  EXPECT_EQ(standin::FindCall("WaitForSingleObject"), nullptr);
}

TEST(ShowLaunchErrorBox, ReturnsOneAndPassesTheTextThrough) {
  standin::Reset(standin::Script{});
  EXPECT_EQ(ShowLaunchError(u"any text %ls"), 1);
  ASSERT_EQ(standin::CallNames(), Names{"MessageBoxW"});
  EXPECT_EQ(standin::Calls()[0].text, u"any text %ls");
}

}  // namespace
