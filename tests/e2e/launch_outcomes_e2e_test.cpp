// Every way a real launch can end, seen from outside the launcher: the box
// the user gets, the exit status, and whether the interpreter ran.
#include <gtest/gtest.h>

#include "launch_harness.h"

namespace e2e {
namespace {

struct EndingCase {
  const char* label;
  InstallParts parts;
  std::wstring ending;
  const std::wstring* message;  // null: no box
  bool interpreterRuns;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.label; }

InstallParts Parts(void (*change)(InstallParts&)) {
  InstallParts parts;
  change(parts);
  return parts;
}

const EndingCase kEndings[] = {
    {"ScriptMissing", Parts([](InstallParts& p) { p.script = false; }), L"",
     &kLayoutIncompleteText, false},
    {"InterpreterMissing",
     Parts([](InstallParts& p) { p.interpreter = false; }), L"",
     &kLayoutIncompleteText, false},
    {"BothMissing",
     Parts([](InstallParts& p) { p.script = p.interpreter = false; }), L"",
     &kLayoutIncompleteText, false},
    {"InterpreterIsAFolder",
     Parts([](InstallParts& p) { p.interpreterIsFolder = true; }), L"",
     &kRuntimeNotStartedText, false},
    {"InterpreterIsNotAProgram",
     Parts([](InstallParts& p) { p.interpreterIsText = true; }), L"",
     &kRuntimeNotStartedText, false},
    {"ExitCodeOne", {}, L"exit 1", &kRuntimeFailedText, true},
    {"ExitCodeTwo", {}, L"exit 2", &kRuntimeFailedText, true},
    // STILL_ACTIVE: a launcher that polls for the end instead of waiting
    // would mistake this code for a running process.
    {"ExitCode259", {}, L"exit 259", &kRuntimeFailedText, true},
    {"ExitCodeHighBit", {}, L"exit 4294967295", &kRuntimeFailedText, true},
    {"Crash", {}, L"crash", &kRuntimeFailedText, true},
    {"Succeeded", {}, L"exit 0", nullptr, true},
};

class Ending : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Ending, ShowsItsOneBoxAndEndsWithItsStatus) {
  const EndingCase& c = GetParam();
  RunSetup setup;
  setup.parts = c.parts;
  setup.ending = c.ending;
  const RunResult run = RunOnce(c.label, setup);
  EXPECT_EQ(run.record.present, c.interpreterRuns);
  if (c.message == nullptr) {
    EXPECT_FALSE(run.box.found) << Utf8(run.box.text);
    EXPECT_EQ(run.status, 0u);
    return;
  }
  ASSERT_TRUE(run.box.found);
  EXPECT_EQ(Utf8(run.box.text), Utf8(*c.message));
  EXPECT_EQ(Utf8(run.box.caption), "Quenlow");
  EXPECT_TRUE(run.box.okIsTheOnlyButton) << run.box.visibleButtons.size();
  EXPECT_EQ(run.box.icon, "error");
  // A second box would keep the launcher running past this wait.
  EXPECT_EQ(run.status, 1u);
}

INSTANTIATE_TEST_SUITE_P(Real, Ending, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& info) {
                           return std::string(info.param.label);
                         });

// The budget counts both paths, the tail and 32 more. Built from the real
// install path, so the boundary is where the launcher must find it.
std::wstring TailForBudget(const std::wstring& root, size_t budget) {
  const size_t interpreter = root.size() + 20;  // \runtime\pythonw.exe
  const size_t script = root.size() + 14;       // \studio\app.py
  std::wstring tail(budget - interpreter - script - 32, L'a');
  // Blanks and quotation marks count like any other character.
  for (size_t i = 3; i + 1 < tail.size(); i += 100) tail[i] = L' ';
  tail[0] = L'"';
  tail[tail.size() - 1] = L'"';
  return tail;
}

TEST(CommandLineBudget, ExactlyTheLimitStartsTheInterpreter) {
  RunSetup setup;
  Scratch probe = MakeScratch(L"budget-accept");
  setup.installRoot = probe.path + L"\\install";
  const std::wstring tail = TailForBudget(setup.installRoot, 32767);
  setup.commandLine = L"Q " + tail;
  const RunResult run = RunOnce("budget-accept-run", setup);
  EXPECT_FALSE(run.box.found) << Utf8(run.box.text);
  EXPECT_EQ(run.status, 0u);
  ASSERT_TRUE(run.record.present);
  EXPECT_EQ(run.record.commandLine.size(), 32767u - 32u + 15u);
  EXPECT_TRUE(run.record.commandLine ==
              ExpectedRuntimeCommandLine(setup.installRoot, tail));
}

TEST(CommandLineBudget, OneOverTheLimitIsRefused) {
  RunSetup setup;
  Scratch probe = MakeScratch(L"budget-refuse");
  setup.installRoot = probe.path + L"\\install";
  setup.commandLine = L"Q " + TailForBudget(setup.installRoot, 32768);
  const RunResult run = RunOnce("budget-refuse-run", setup);
  ASSERT_TRUE(run.box.found);
  EXPECT_EQ(Utf8(run.box.text), Utf8(kCommandLineTooLongText));
  EXPECT_EQ(run.box.icon, "error");
  EXPECT_EQ(run.status, 1u);
  EXPECT_FALSE(run.record.present);
}

}  // namespace
}  // namespace e2e
