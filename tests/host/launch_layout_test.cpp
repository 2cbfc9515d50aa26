#include "launch_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Keeps a launcher path in a buffer shaped like the real one, so that
// BuildLaunchLayout can cut it in place.
struct ModulePath {
  std::vector<char16_t> buffer = std::vector<char16_t>(kPathCapacity, u'\0');
  explicit ModulePath(const std::u16string& path) {
    std::copy(path.begin(), path.end(), buffer.begin());
  }
  char16_t* data() { return buffer.data(); }
};

// A launcher path of exactly `length` characters (at least 16), made of
// 200-character folders as a deep real install would be.
std::u16string PathOfLength(std::size_t length) {
  const std::u16string name = u"\\Quenlow.exe";
  std::u16string path = u"C:";
  while (path.size() + name.size() < length) {
    path += (path.size() - 2) % 201 == 0 ? u'\\' : u'd';
  }
  path.resize(length - name.size(), u'd');
  if (path.back() == u'\\') path.back() = u'e';
  return path + name;
}

struct LayoutCase {
  const char* label;
  std::u16string modulePath;
  std::u16string installRoot;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

class LayoutDerivation : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutDerivation, DerivesRootAndFourPaths) {
  const LayoutCase& c = GetParam();
  ModulePath path(c.modulePath);
  const LaunchLayoutResult result = BuildLaunchLayout(
      path.data(), static_cast<std::uint32_t>(c.modulePath.size()));
  ASSERT_TRUE(result.built);
  EXPECT_EQ(std::u16string(result.layout.installRoot), c.installRoot);
  EXPECT_EQ(std::u16string(result.layout.interpreterPath),
            c.installRoot + u"\\runtime\\pythonw.exe");
  EXPECT_EQ(std::u16string(result.layout.scriptPath),
            c.installRoot + u"\\studio\\app.py");
  EXPECT_EQ(std::u16string(result.layout.tclLibraryPath),
            c.installRoot + u"\\runtime\\tcl\\tcl8.6");
  EXPECT_EQ(std::u16string(result.layout.tkLibraryPath),
            c.installRoot + u"\\runtime\\tcl\\tk8.6");
  // The root is the launcher's own buffer, cut at the last backslash.
  EXPECT_EQ(result.layout.installRoot, path.data());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LayoutDerivation,
    ::testing::Values(
        LayoutCase{"Folder", u"C:\\Apps\\Tool\\Quenlow.exe", u"C:\\Apps\\Tool"},
        LayoutCase{"DriveRoot", u"D:\\Quenlow.exe", u"D:"},
        LayoutCase{"Share", u"\\\\server\\share\\Quenlow.exe",
                   u"\\\\server\\share"},
        LayoutCase{"OnlyLeadingBackslash", u"\\Quenlow.exe", u""},
        LayoutCase{"ForwardSlashesAreNotSeparators", u"C:\\a/b/Quenlow.exe",
                   u"C:"},
        LayoutCase{"BlanksAndPercent", u"C:\\My %ls Apps\\Q 1\\Quenlow.exe",
                   u"C:\\My %ls Apps\\Q 1"},
        LayoutCase{"NonBmpFolder", u"E:\\\U0001F600\\Quenlow.exe",
                   u"E:\\\U0001F600"},
        LayoutCase{"TrailingBackslash", u"C:\\odd\\", u"C:\\odd"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
      return std::string(info.param.label);
    });

struct LengthCase {
  std::uint32_t length;
  bool accepted;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.length; }

class LayoutLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LayoutLength, RefusesZeroAndLongerThanLimit) {
  const LengthCase& c = GetParam();
  // Length 1 cannot hold a backslash-separated path; it gets past the
  // length test and stops at the folder search.
  const std::u16string text =
      c.length <= 1
          ? u"\\"
          : PathOfLength(std::min<std::size_t>(c.length, kPathCapacity));
  ModulePath path(text);
  const LaunchLayoutResult result = BuildLaunchLayout(path.data(), c.length);
  EXPECT_EQ(result.built, c.accepted);
  if (!c.accepted) EXPECT_EQ(result.failure, LaunchOutcome::ModulePathUnusable);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LayoutLength,
    ::testing::Values(LengthCase{0, false}, LengthCase{1, true},
                      LengthCase{15998, true}, LengthCase{15999, true},
                      LengthCase{16000, false}, LengthCase{32767, false},
                      // GetModuleFileNameW's answer for
                      // a path cut to the buffer.
                      LengthCase{32768, false}, LengthCase{0xFFFFFFFF, false}));

TEST(LayoutLength, LongestAcceptedPathKeepsEveryCharacter) {
  const std::u16string text = PathOfLength(kMaxModulePathLength);
  ModulePath path(text);
  const LaunchLayoutResult result =
      BuildLaunchLayout(path.data(), kMaxModulePathLength);
  ASSERT_TRUE(result.built);
  const std::u16string root = text.substr(0, text.rfind(u'\\'));
  EXPECT_EQ(std::u16string(result.layout.tkLibraryPath),
            root + u"\\runtime\\tcl\\tk8.6");
}

TEST(LayoutFolder, NoBackslashAtAll) {
  for (const std::u16string text :
       {u"Quenlow.exe", u"C:/Apps/Quenlow.exe", u"C:Quenlow.exe"}) {
    ModulePath path(text);
    const LaunchLayoutResult result =
        BuildLaunchLayout(path.data(), static_cast<std::uint32_t>(text.size()));
    EXPECT_FALSE(result.built);
    EXPECT_EQ(result.failure, LaunchOutcome::FolderNotFound);
    EXPECT_EQ(std::u16string(path.data()), text) << "nothing is cut";
  }
}

TEST(FormatBounded, ReplacesEachMarkerWithTheNextArgument) {
  char16_t buffer[64];
  FormatBounded(buffer, 64, u"<%ls|%ls>", {u"a", u"bc"});
  EXPECT_EQ(std::u16string(buffer), u"<a|bc>");
}

TEST(FormatBounded, CopiesArgumentsVerbatimAndOtherPercentsLiterally) {
  char16_t buffer[64];
  FormatBounded(buffer, 64, u"%d %s %%ls.", {u"%ls %s %n %%"});
  // "%%ls" is a literal '%' followed by a marker.
  EXPECT_EQ(std::u16string(buffer), u"%d %s %%ls %s %n %%.");
}

TEST(FormatBounded, MissingArgumentStandsForNothing) {
  char16_t buffer[16];
  FormatBounded(buffer, 16, u"[%ls][%ls]", {u"x"});
  EXPECT_EQ(std::u16string(buffer), u"[x][]");
}

TEST(FormatBounded, CutsAtCapacityLessOneAndTerminates) {
  std::vector<char16_t> buffer(kPathCapacity + 8, u'?');
  const std::u16string longText(40000, u'w');
  FormatBounded(buffer.data(), kPathCapacity, u"%ls\\tail", {longText.c_str()});
  EXPECT_EQ(buffer[kPathCapacity - 1], u'\0');
  EXPECT_EQ(std::u16string(buffer.data()), std::u16string(32767, u'w'));
  EXPECT_EQ(buffer[kPathCapacity], u'?') << "nothing written past capacity";
}

TEST(FormatBounded, CutInsideThePatternStillTerminates) {
  char16_t buffer[6] = {u'?', u'?', u'?', u'?', u'?', u'?'};
  FormatBounded(buffer, 5, u"ab%lscdef", {u"X"});
  EXPECT_EQ(std::u16string(buffer), u"abXc");
  EXPECT_EQ(buffer[5], u'?');
}

TEST(FormatBounded, CapacityOneGivesEmptyAndZeroWritesNothing) {
  char16_t buffer[2] = {u'?', u'?'};
  FormatBounded(buffer, 1, u"abc", {});
  EXPECT_EQ(buffer[0], u'\0');
  EXPECT_EQ(buffer[1], u'?');
  buffer[0] = u'?';
  FormatBounded(buffer, 0, u"abc", {});
  EXPECT_EQ(buffer[0], u'?');
}

// --- Runtime command line --------------------------------------------------

LaunchLayout LayoutFor(ModulePath& path, const std::u16string& modulePath) {
  const LaunchLayoutResult result = BuildLaunchLayout(
      path.data(), static_cast<std::uint32_t>(modulePath.size()));
  EXPECT_TRUE(result.built);
  return result.layout;
}

TEST(RuntimeCommandLine, EmptyTailEndsInTheBlankAfterTheScript) {
  const std::u16string launcher = u"C:\\Q\\Quenlow.exe";
  ModulePath path(launcher);
  const RuntimeCommandLineResult result =
      BuildRuntimeCommandLine(LayoutFor(path, launcher), u"");
  ASSERT_TRUE(result.built);
  EXPECT_EQ(std::u16string(result.commandLine),
            u"\"C:\\Q\\runtime\\pythonw.exe\" -E -s -B "
            u"\"C:\\Q\\studio\\app.py\" ");
}

TEST(RuntimeCommandLine, TailIsForwardedCharacterForCharacter) {
  const std::u16string launcher = u"C:\\Q\\Quenlow.exe";
  const std::u16string tails[] = {
      u"\"C:\\My Projects\\demo.qlw\" extra",
      u"%ls %s %d %% %n",
      u"a\\\\\"b\" \\\" \t\x01 trailing  ",
      u"\U0001F600 \u00e9\u0301 \uFFFF",
  };
  for (const std::u16string& tail : tails) {
    ModulePath path(launcher);
    const RuntimeCommandLineResult result =
        BuildRuntimeCommandLine(LayoutFor(path, launcher), tail.c_str());
    ASSERT_TRUE(result.built);
    EXPECT_EQ(std::u16string(result.commandLine),
              u"\"C:\\Q\\runtime\\pythonw.exe\" -E -s -B "
              u"\"C:\\Q\\studio\\app.py\" " +
                  tail);
  }
}

// Builds a tail that brings the budget to exactly `budget` for `layout`,
// ending in one non-BMP character (two code units) to show that the budget
// counts UTF-16 units, not code points.
std::u16string TailForBudget(const LaunchLayout& layout, std::size_t budget) {
  const std::size_t fixed = TextLength(layout.interpreterPath) +
                            TextLength(layout.scriptPath) + kCommandLineReserve;
  std::u16string tail(budget - fixed - 2, u'"');
  for (std::size_t i = 1; i < tail.size(); i += 7) tail[i] = u' ';
  return tail + u"\U0001F4C1";
}

TEST(RuntimeCommandLine, BudgetOfExactlyTheLimitIsAccepted) {
  const std::u16string launcher = u"C:\\Program Files\\Quenlow\\Quenlow.exe";
  ModulePath path(launcher);
  const LaunchLayout layout = LayoutFor(path, launcher);
  const std::u16string tail = TailForBudget(layout, kCommandLineLimit);
  const RuntimeCommandLineResult result =
      BuildRuntimeCommandLine(layout, tail.c_str());
  ASSERT_TRUE(result.built);
  const std::u16string commandLine(result.commandLine);
  EXPECT_EQ(commandLine.size(), kCommandLineLimit - kCommandLineReserve + 15);
  EXPECT_EQ(commandLine.substr(commandLine.size() - tail.size()), tail);
}

TEST(RuntimeCommandLine, BudgetOneOverTheLimitIsRefusedAndWritesNothing) {
  const std::u16string launcher = u"C:\\Program Files\\Quenlow\\Quenlow.exe";
  ModulePath path(launcher);
  const LaunchLayout layout = LayoutFor(path, launcher);
  const RuntimeCommandLineResult earlier =
      BuildRuntimeCommandLine(layout, u"before");
  ASSERT_TRUE(earlier.built);
  const std::u16string before(earlier.commandLine);

  const std::u16string tail = TailForBudget(layout, kCommandLineLimit + 1);
  const RuntimeCommandLineResult result =
      BuildRuntimeCommandLine(layout, tail.c_str());
  EXPECT_FALSE(result.built);
  EXPECT_EQ(result.failure, LaunchOutcome::CommandLineTooLong);
  EXPECT_EQ(std::u16string(earlier.commandLine), before);
}

TEST(RuntimeCommandLine, LongestRootLeavesRoomOnlyForAShortTail) {
  const std::u16string launcher = PathOfLength(kMaxModulePathLength);
  ModulePath path(launcher);
  const LaunchLayout layout = LayoutFor(path, launcher);
  const std::u16string fits = TailForBudget(layout, kCommandLineLimit);
  EXPECT_TRUE(BuildRuntimeCommandLine(layout, fits.c_str()).built);
  const std::u16string tooLong = fits + u"x";
  EXPECT_FALSE(BuildRuntimeCommandLine(layout, tooLong.c_str()).built);
}

}  // namespace
