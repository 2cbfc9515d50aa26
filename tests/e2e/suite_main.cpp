// The suite's entry point, on Wine and on Windows alike: GoogleTest's own
// run, then one summary that a person or a CI job can read at the end.
// Every skipped check is named with its reason, every failed one by name,
// and the last line is "N passed, N failed, N skipped".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e_support.h"
#include "platform_probe.h"

namespace {

// The reason a skipped test gave, from its GTEST_SKIP message.
std::string SkipReason(const ::testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.skipped()) {
      std::string reason = part.message();
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
        reason.pop_back();
      if (!reason.empty()) return reason;
    }
  }
  return "no reason given";
}

class Summary : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    std::printf("platform: %s\n", e2e::PlatformName().c_str());
    std::fflush(stdout);
  }

  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    int passed = 0, failed = 0, skipped = 0;
    std::string lines;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(t);
        if (!test.should_run()) continue;
        const std::string name =
            std::string(test.test_suite_name()) + "." + test.name();
        const ::testing::TestResult& result = *test.result();
        if (result.Skipped()) {
          ++skipped;
          lines += "skipped: " + name + ": " + SkipReason(result) + "\n";
        } else if (result.Failed()) {
          ++failed;
          lines += "failed: " + name + "\n";
        } else {
          ++passed;
        }
      }
    }
    std::printf("%s%d passed, %d failed, %d skipped\n", lines.c_str(), passed,
                failed, skipped);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before any launch: a crash case must end, not wait on a dialog.
  e2e::SetSuiteErrorMode();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Summary);
  return RUN_ALL_TESTS();
}
