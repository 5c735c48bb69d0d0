// Runs the real suite executable under the resource limits a CI runner may set (open files,
// file size) and checks that what the limits break is said, never left on disk in silence and
// never mistaken for a passing run.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using namespace std::chrono_literals;

using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kClear;
using e2e::kSanitized;
using e2e::kStartup;

class LimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.path() + "/tmp";
    platform::create_directory(tmp_);
  }

  // Runs the suite through `sh -c "LIMIT && exec SUITE ARGS..."`.
  e2e::SuiteRun run_limited(const std::string& limit, const std::vector<std::string>& args,
                            std::vector<platform::EnvChange> env,
                            const std::string& redirect = "") {
    // The limits count descriptors from 3 up, but this process may have inherited some there
    // (ctest hands every test its log as 3), and where a spawn cannot close what it was not
    // told of they would reach the suite and take up the room the limit leaves.
    std::string script =
        "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && " + limit + " && exec \"$0\" \"$@\"" + redirect;
    std::vector<std::string> words = {"-c", script, APICK_SUITE_EXE};
    words.insert(words.end(), args.begin(), args.end());
    return e2e::run_program(
        "/bin/sh", std::move(words),
        e2e::with_changes(std::move(env),
                          {{"TMPDIR", tmp_}, {"BUILD_TARGET_RUNNER", std::nullopt}}));
  }

  const platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_;
};

// The home holds a tree far deeper than the open-file limit has descriptors: the removal walks
// it with a few, so the home goes, whether its case passed or failed, and nothing is noted as
// left behind.
TEST_F(LimitsE2E, AHomeDeeperThanTheDescriptorLimitIsRemoved) {
  struct Row {
    const char* label;
    // Leaves in the home a tree deeper than the suite has descriptors, and answers or not.
    FakeScript startup;
    std::string status;
    std::string expected;
  };
  const Row rows[] = {
      {"pass", FakeScript().tree(1000).answer(), "exit status: 0",
       "test " + kStartup + " ... ok\n"},
      {"fail", FakeScript().tree(1000).exit(0), "exit status: 101",
       "---- " + kStartup + " ----\nexpected stdout to contain a hookSpecificOutput line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const e2e::SuiteRun run =
        run_limited("ulimit -n 32", {"--test-threads", "1", "--exact", kStartup},
                    e2e::fake_env({.startup = row.startup}));
    EXPECT_EQ(run.status.describe(), row.status) << run.out << run.err;
    EXPECT_NE(run.out.find(row.expected), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Too many open files"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("left behind"), std::string::npos) << run.out;
    const std::vector<std::string> left = e2e::directory_entries(tmp_);
    EXPECT_TRUE(left.empty()) << "a home was left behind";
    for (const std::string& name : left) {
      EXPECT_TRUE(platform::remove_tree(tmp_ + "/" + name));
    }
  }
}

// A write past the file size limit fails instead of ending the suite: the clear scenario's
// record in the home fails its case with the write's error; a report that outgrows the limit
// stops the run, its tools ended and homes removed, and says why.
TEST_F(LimitsE2E, AFileSizeLimitFailsTheWriteNotTheSuite) {
  {
    SCOPED_TRACE("record in the home");
    const e2e::SuiteRun run = run_limited("ulimit -f 0", {"--test-threads", "1"},
                                          {{"BUILD_EXE_yurn", std::string(APICK_YURN_EXE)}});
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_NE(
        run.out.find("---- " + kClear + " ----\nunexpected error: write file " + tmp_ + "/.tmp"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("/info.json: other error: File too large"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("test result: FAILED. 3 passed; 1 failed;"), std::string::npos)
        << run.out;
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
  }
  const std::string report = dir_.path() + "/report";
  const std::string tool_report = dir_.path() + "/tool-report";
  // Answers nothing, with a failure message large enough to outgrow a small file size limit,
  // while the case holds its home a moment longer; notes whether it started with SIGXFSZ
  // ignored, which the suite's own handling must not hand down.
  const FakeTool large_failure = {
      .each = FakeScript().note_xfsz(tool_report).fill_err(200'000, "x").sleep(300ms),
      .startup = FakeScript().exit(0)};
  for (const char* format : {"pretty", "json", "junit"}) {
    SCOPED_TRACE(format);
    static_cast<void>(platform::remove_tree(tool_report));
    const e2e::SuiteRun run =
        run_limited("ulimit -f 4", {"--test-threads", "2", "--format", format},
                    e2e::fake_env(large_failure, {{"APICK_OUT", report}}), " > \"$APICK_OUT\"");
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.err;
    EXPECT_NE(run.err.find("error: writing the report failed: File too large"), std::string::npos)
        << run.err;
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
    // Every tool that started saw SIGXFSZ at its default action.
    const std::string started = platform::read_file(tool_report);
    EXPECT_NE(started.find("xfsz-ignored 0"), std::string::npos) << started;
    EXPECT_EQ(started.find("xfsz-ignored 1"), std::string::npos) << started;
  }
}

// Past the file size limit, the suite's last error (written after the run, when nothing ignores
// SIGXFSZ any more) fails to be written instead of ending the suite by the signal: it still
// ends with 101. Standard error goes to a file that is at the limit already.
TEST_F(LimitsE2E, ALastErrorPastTheFileSizeLimitStillEndsWith101) {
  const std::string errors = dir_.path() + "/errors";
  const std::vector<std::string> rows[] = {
      {"--test-threads", "0"},
      {"--junit", dir_.path() + "/missing/report.xml"},
  };
  for (const std::vector<std::string>& args : rows) {
    SCOPED_TRACE(args.front());
    platform::write_file(errors, std::string(512, 'e'));
    const e2e::SuiteRun run = run_limited("ulimit -f 1", args, {{"APICK_ERR", errors}},
                                          " 2>> \"$APICK_ERR\" > /dev/null");
    EXPECT_EQ(run.status.describe(), "exit status: 101");
    EXPECT_EQ(platform::read_file(errors), std::string(512, 'e'));
  }
}

// A tool start that fails for the process limit says so, with the limit; the runner's own
// threads that cannot start are named. Run by an ordinary user: root is above the limit.
TEST_F(LimitsE2E, AProcessLimitIsNamedWhereItStopsAStart) {
  if (::geteuid() == 0 || kSanitized) {
    GTEST_SKIP() << "root is not held to the process limit; run as an ordinary user";
  }
  // For a user who runs nothing else, the rows stop the start of the signal watcher, of the
  // slow-case watch, and of the tool (worker threads start only as they can run); a user with
  // more processes sees the first of these. dash calls the limit -p.
  for (const char* limit :
       {"ulimit -u 1 2>/dev/null || ulimit -p 1", "ulimit -u 2 2>/dev/null || ulimit -p 2",
        "ulimit -u 4 2>/dev/null || ulimit -p 4"}) {
    SCOPED_TRACE(limit);
    const e2e::SuiteRun run = run_limited(limit, {"--test-threads", "4"}, e2e::fake_env({}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    const std::string said = run.out + run.err;
    EXPECT_TRUE(said.find("(ulimit -u) is") != std::string::npos ||
                said.find("cannot start the thread that watches for slow cases") !=
                    std::string::npos ||
                said.find("start the interrupt") != std::string::npos ||
                said.find("cannot start a worker thread") != std::string::npos)
        << said;
    EXPECT_EQ(said.find("the case runner failed: Resource temporarily unavailable"),
              std::string::npos)
        << said;
  }
}

// A runner that fails as a whole (here: too few descriptors to watch for signals) says so in
// the machine-readable reports, which would otherwise read as a run that passed.
TEST_F(LimitsE2E, ARunnerThatCannotRunSaysSoInTheReport) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's runtime does not work with four descriptors";
  }
  struct Row {
    const char* format;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"json", {"{\"type\":\"suite\",\"event\":\"error\",\"message\":\"the case runner failed: "}},
      {"junit",
       {"errors=\"1\"", "<error message=\"the case runner failed: ", "type=\"runner\"/>",
        "</testsuites>\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const e2e::SuiteRun run = run_limited("ulimit -n 4", {"--format", row.format},
                                          {{"BUILD_EXE_yurn", std::string(APICK_YURN_EXE)}});
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_NE(run.err.find("error: the case runner failed: "), std::string::npos) << run.err;
    for (const std::string& expected : row.expected) {
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
  }
}

}  // namespace
