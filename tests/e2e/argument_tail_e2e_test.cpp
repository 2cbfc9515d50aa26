// The argument tail through the real start-up: the launcher is started
// with an exact command-line text, and the interpreter must receive the
// tail of it, character for character.
#include <gtest/gtest.h>

#include "launch_harness.h"

namespace e2e {
namespace {

// One start-up case: the full command line the launcher is started with, and the part of it the
// interpreter must receive.
struct TailCase {
  // Serves both as the run's name and as the suffix of the generated test name, so it must be
  // unique and contain nothing but letters, digits and underscores.
  const char* label;
  std::wstring commandLine;
  std::wstring tail;
};

// GoogleTest finds this through the parameter's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const TailCase& c, std::ostream* out) { *out << c.label; }

class Tail : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tail, InterpreterReceivesExactlyTheTail) {
  const TailCase& c = GetParam();
  RunSetup setup;
  setup.commandLine = c.commandLine;
  const RunResult run = RunOnce(c.label, setup);
  // Stops here when no record was written, since the comparisons below would be meaningless, and
  // prints the launcher's error text as the likely reason.
  ASSERT_TRUE(run.record.present) << Utf8(run.box.text);
  EXPECT_EQ(run.status, 0u);
  EXPECT_TRUE(run.record.commandLine ==
              ExpectedRuntimeCommandLine(run.installRoot, c.tail))
      << Utf8(run.record.commandLine);
}

// In ControlCharacters the run \x01 \x1f \r \n and blank after the name is dropped, while \x02 and
// the tab inside the tail survive. In QuoteMidName the blank between B and D lies inside quotes,
// so it does not end the name.
INSTANTIATE_TEST_SUITE_P(
    StartupCode, Tail,
    ::testing::Values(
        TailCase{"EmptyCommandLine", L"", L""},
        TailCase{"OnlyName", L"Quenlow.exe", L""},
        TailCase{"OnlyQuotedName", L"\"C:\\Program Files\\Quenlow.exe\"", L""},
        TailCase{"QuotedNameTwoBlanksQuotedPath",
                 L"\"C:\\My Apps\\Quenlow.exe\"  \"D:\\p q\\x.qlw\"",
                 L"\"D:\\p q\\x.qlw\""},
        TailCase{"TabAfterName", L"Quenlow.exe\targ", L"arg"},
        TailCase{"ControlCharacters", L"Quenlow.exe\x01\x1f\r\n arg\x02 b\tc",
                 L"arg\x02 b\tc"},
        TailCase{"QuoteMidName", L"C:\\A\"B D\"\\x.exe arg", L"arg"},
        TailCase{"UnmatchedQuote", L"\"C:\\Quenlow.exe arg more", L""},
        TailCase{"TrailingBlanksOnly", L"Quenlow.exe   ", L""},
        TailCase{"TrailingBlanksAfterArgument", L"Quenlow.exe a  ", L"a  "},
        TailCase{"PercentQuotesBackslashes",
                 L"Q.exe %ls %s %% \"a\\\" b\" \\\\srv\\x\\ \\\" \"",
                 L"%ls %s %% \"a\\\" b\" \\\\srv\\x\\ \\\" \""},
        TailCase{"NonBmp", L"Q.exe \U0001F4C1 \u00e9", L"\U0001F4C1 \u00e9"}),
    [](const ::testing::TestParamInfo<TailCase>& info) {
      return std::string(info.param.label);
    });

}  // namespace
}  // namespace e2e
