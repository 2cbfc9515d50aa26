/*
 * Checks that ExtractArgumentTail skips the program name and the separators after it, and leaves
 * the rest of the command line as it is. Each row of a table pairs a command line with its
 * expected tail, and one parameterized test runs on every row. A null command line has a test of
 * its own, because a row's string cannot be null.
 */
#include "argument_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TailCase {
  const char* label;
  std::u16string commandLine;
  std::u16string tail;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const TailCase& c, std::ostream* out) { *out << c.label; }

class ArgumentTail : public ::testing::TestWithParam<TailCase> {};

// For "Quenlow.exe a  " the line has 15 characters and the tail 3, so the pointer must be at
// offset 12. An empty tail must point at the line's terminating NUL.
TEST_P(ArgumentTail, SkipsProgramNameAndSeparatorsOnly) {
  const TailCase& c = GetParam();
  const char16_t* tail = ExtractArgumentTail(c.commandLine.c_str());
  EXPECT_EQ(std::u16string(tail), c.tail);
  // The tail is a position inside the command line, not a copy.
  EXPECT_EQ(tail,
            c.commandLine.c_str() + (c.commandLine.size() - c.tail.size()));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ArgumentTail,
    ::testing::Values(
        TailCase{"Empty", u"", u""}, TailCase{"OnlyName", u"Quenlow.exe", u""},
        TailCase{"OnlyQuotedName", u"\"C:\\Program Files\\Quenlow.exe\"", u""},
        TailCase{"QuotedNameTwoBlanksQuotedPath",
                 u"\"C:\\My Apps\\Quenlow.exe\"  \"D:\\p q\\x.qlw\"",
                 u"\"D:\\p q\\x.qlw\""},
        TailCase{"TabAfterUnquotedName", u"Quenlow.exe\targ", u"arg"},
        TailCase{"ControlCharactersSeparate", u"Q.exe\x01\x1f\r\n arg", u"arg"},
        TailCase{"QuoteMidName", u"C:\\A\"B D\"\\x.exe arg", u"arg"},
        TailCase{"QuotedControlCharacterBelongsToName", u"\"Q\t\x01.exe\" arg",
                 u"arg"},
        TailCase{"TrailingBlanksWithoutArgument", u"Quenlow.exe   ", u""},
        TailCase{"TrailingBlanksAfterArgumentStay", u"Quenlow.exe a  ", u"a  "},
        TailCase{"UnmatchedQuoteSwallowsTheLine", u"\"C:\\Quenlow.exe arg more",
                 u""},
        TailCase{"LaterQuotesBackslashesAndPercentsVerbatim",
                 u"Q.exe \"a b\\\" \\\\\"c %ls %% \\",
                 u"\"a b\\\" \\\\\"c %ls %% \\"},
        TailCase{"NonBmpInNameAndTail", u"\U0001F600.exe \U0001F4C1 x",
                 u"\U0001F4C1 x"},
        TailCase{"LeadingBlankMeansEmptyName", u"  arg", u"arg"},
        TailCase{"DelIsNotASeparator",
                 u"Q.exe\x7f"
                 u"arg",
                 u""},
        TailCase{"NoBreakSpaceIsNotASeparator", u"Q.exe\u00a0arg", u""}),
    [](const ::testing::TestParamInfo<TailCase>& info) {
      // GoogleTest makes this part of the test's name, so labels must be unique and hold only
      // ASCII letters, digits and underscores.
      return std::string(info.param.label);
    });

TEST(ArgumentTailAbsent, NullCommandLineGivesEmptyTail) {
  const char16_t* tail = ExtractArgumentTail(nullptr);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail[0], u'\0');
}

}  // namespace
