#include "platform/runner/junit_reporter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runner/reporter_test_file.hpp"

namespace platform {
namespace {

// Rounds of --repeat each get a testsuite; a run cut short reports its interrupted case as an
// error rather than dropping it.
TEST(JunitReporter, KeepsEveryRoundAndTheInterruptedCase) {
  OwnedFile out = open_temporary();
  ASSERT_TRUE(out);
  const auto reporter = make_junit_reporter(out.get(), {.rounds = 2});
  RunSummary summary;
  summary.passed = 1;
  summary.elapsed_seconds = 0.5;
  reporter->suite_started(2);
  reporter->case_finished(0, "alpha", {CaseResult::kPassed, ""});
  reporter->case_finished(1, "beta", {CaseResult::kPassed, ""});
  reporter->suite_finished(summary);
  reporter->suite_started(2);
  reporter->case_finished(0, "alpha", {CaseResult::kPassed, ""});
  CaseResult interrupted{CaseResult::kFailed, "killed"};
  interrupted.elapsed_seconds = 1.25;
  reporter->case_interrupted(1, "beta", interrupted);
  const std::string_view running[] = {"beta"};
  reporter->run_interrupted("SIGINT", running, 0.5);
  EXPECT_EQ(read_all(out.get()), "") << "nothing is written before the run is over";
  reporter->run_finished();
  const std::string text = read_all(out.get());
  EXPECT_NE(text.find("<testsuites name=\"auto_pick_integration\" tests=\"4\" failures=\"0\" "
                      "errors=\"1\" time="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<testsuite name=\"auto_pick_integration round 1\" tests=\"2\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<testsuite name=\"auto_pick_integration round 2\" tests=\"2\" "
                      "failures=\"0\" errors=\"1\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<testcase name=\"beta\" classname=\"auto_pick_integration\" "
                      "time=\"1.250\">\n      <error message=\"interrupted by SIGINT\" "
                      "type=\"interrupted\"/>"),
            std::string::npos)
      << text;
}

// Two runs whose reports are merged (two CTest registrations of one case) are told apart by
// the name each was given: every testsuite and every classname carries it, written as XML text,
// and the program's name appears nowhere, also in the rounds, an interrupted case and the
// runner's own error.
TEST(JunitReporter, NameNamesEveryTestsuiteAndClassname) {
  OwnedFile out = open_temporary();
  ASSERT_TRUE(out);
  const auto reporter =
      make_junit_reporter(out.get(), {.rounds = 2, .junit_name = "good.<alpha>&"});
  reporter->suite_started(1);
  reporter->case_finished(0, "alpha", {CaseResult::kFailed, "wrong"});
  reporter->suite_finished({});
  reporter->suite_started(1);
  reporter->case_interrupted(0, "alpha", {CaseResult::kFailed, "killed"});
  reporter->run_interrupted("SIGTERM", {}, 0.5);
  reporter->run_failed("disk full");
  reporter->run_finished();
  const std::string text = read_all(out.get());
  EXPECT_EQ(text.find("auto_pick_integration"), std::string::npos) << text;
  const std::string escaped = "good.&lt;alpha&gt;&amp;";
  for (const std::string& expected :
       {"<testsuites name=\"" + escaped + "\"", "<testsuite name=\"" + escaped + " round 1\"",
        "<testsuite name=\"" + escaped + " round 2\"", "<testsuite name=\"" + escaped + "\"",
        "<testcase name=\"alpha\" classname=\"" + escaped + "\" time=\"0.000\">\n      <failure",
        "<testcase name=\"alpha\" classname=\"" + escaped + "\" time=\"0.000\">\n      <error",
        "<testcase name=\"case runner\" classname=\"" + escaped + "\""}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// Cases that end out of order on several threads are listed in plan order, round by round,
// also when a later round's testcases are shorter than the last one's.
TEST(JunitReporter, ListsTestcasesInPlanOrder) {
  OwnedFile out = open_temporary();
  ASSERT_TRUE(out);
  const auto reporter = make_junit_reporter(out.get(), {.rounds = 2});
  const std::string long_message(200'000, 'x');
  reporter->suite_started(3);
  reporter->case_finished(2, "gamma", {CaseResult::kIgnored, "later"});
  reporter->case_finished(0, "alpha", {CaseResult::kFailed, long_message});
  reporter->case_finished(1, "beta", {CaseResult::kPassed, ""});
  reporter->suite_finished({});
  reporter->suite_started(3);
  reporter->case_finished(1, "beta", {CaseResult::kFailed, "short"});
  reporter->case_finished(0, "alpha", {CaseResult::kPassed, ""});
  reporter->case_finished(2, "gamma", {CaseResult::kIgnored, "later"});
  reporter->suite_finished({});
  reporter->run_finished();
  const std::string text = read_all(out.get());
  std::vector<std::string> names;
  for (std::size_t at = text.find("<testcase name=\""); at != std::string::npos;
       at = text.find("<testcase name=\"", at + 1)) {
    const std::size_t start = at + 16;
    names.push_back(text.substr(start, text.find('"', start) - start));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "alpha", "beta", "gamma"}));
  EXPECT_NE(text.find(">" + long_message + "</failure>"), std::string::npos);
  EXPECT_NE(text.find("<failure message=\"short\" type=\"failure\">short</failure>"),
            std::string::npos)
      << text.substr(text.find("round 2"));
  EXPECT_NE(text.find("<testsuites name=\"auto_pick_integration\" tests=\"6\" failures=\"2\" "
                      "errors=\"0\" time="),
            std::string::npos);
  EXPECT_NE(text.find("</testsuite>\n</testsuites>\n"), std::string::npos);
}

// A run stopped before any case ended as interrupted (the report's reader went away before a
// case was taken, between two rounds, after the last verdict) still says so: JUnit counts of
// only the cases that ended, or of none, would read as a clean run. The round's time is its wall
// time, not the sum of its cases', which ran side by side.
TEST(JunitReporter, RecordsEveryStopOfTheRun) {
  const std::string stopped =
      "<testcase name=\"case runner\" classname=\"auto_pick_integration\" time=\"0.000\">\n"
      "      <error message=\"interrupted by SIGPIPE; the run was stopped\" "
      "type=\"interrupted\"/>";
  CaseResult passed{CaseResult::kPassed, {}};
  passed.elapsed_seconds = 2.0;
  CaseResult cut{CaseResult::kFailed, "ended"};
  cut.elapsed_seconds = 3.0;
  const struct {
    const char* label;
    std::function<void(Reporter&)> events;
    std::vector<std::string> expected;
    bool runner_records_stop;
  } rows[] = {
      {"before any case was taken",
       [](Reporter& reporter) {
         reporter.suite_started(3);
         reporter.run_interrupted("SIGPIPE", {}, 0.25);
       },
       {"<testsuites name=\"auto_pick_integration\" tests=\"1\" failures=\"0\" errors=\"1\""},
       true},
      {"between two rounds",
       [&](Reporter& reporter) {
         reporter.suite_started(1);
         reporter.case_finished(0, "alpha", passed);
         RunSummary summary;
         summary.passed = 1;
         summary.elapsed_seconds = 2.5;
         reporter.suite_finished(summary);
         reporter.run_interrupted("SIGPIPE", {}, 0.0);
       },
       {"<testsuites name=\"auto_pick_integration\" tests=\"2\" failures=\"0\" errors=\"1\"",
        "tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"2.500\""},
       true},
      {"while a case ran",
       [&](Reporter& reporter) {
         reporter.suite_started(2);
         reporter.case_finished(0, "alpha", passed);
         reporter.case_interrupted(1, "beta", cut);
         const std::string_view running[] = {"beta"};
         reporter.run_interrupted("SIGPIPE", running, 1.25);
       },
       {"<testsuites name=\"auto_pick_integration\" tests=\"2\" failures=\"0\" errors=\"1\"",
        "tests=\"2\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"1.250\"",
        "<error message=\"interrupted by SIGPIPE\" type=\"interrupted\"/>"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_junit_reporter(out.get(), {.rounds = 2});
    row.events(*reporter);
    reporter->run_finished();
    const std::string text = read_all(out.get());
    for (const std::string& expected : row.expected) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(text.find(stopped) != std::string::npos, row.runner_records_stop) << text;
  }
}

}  // namespace
}  // namespace platform
