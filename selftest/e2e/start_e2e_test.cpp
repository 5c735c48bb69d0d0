// How the suite was started must not change its verdict: with a standard stream closed, or on a
// terminal that the tool tries to read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

// The suite run by sh with `redirections` after it, against a tool that keeps the contract.
e2e::SuiteRun run_suite_with(const std::string& redirections,
                             std::vector<platform::EnvChange> env = e2e::fake_env({})) {
  return e2e::run_program("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + redirections, APICK_SUITE_EXE},
                          std::move(env));
}

// A stream closed at start must not hand its number to a descriptor of the suite's own, which
// the report would then be written into; a report that reached no one fails, and says why.
TEST(ClosedStandardStreams, LeaveTheReportWhereItBelongsOrSayWhyItFailed) {
  struct Case {
    const char* redirections;
    const char* status;
    bool report_on_stdout;
    const char* err;
  };
  const Case cases[] = {
      {"<&-", "exit status: 0", true, ""},
      {"2>&-", "exit status: 0", true, ""},
      {">&-", "exit status: 101", false,
       "error: writing the report failed: Bad file descriptor (standard output was closed when "
       "the suite started)\n"},
      {"<&- >&-", "exit status: 101", false,
       "error: writing the report failed: Bad file descriptor (standard output was closed when "
       "the suite started)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    const e2e::SuiteRun run = run_suite_with(c.redirections);
    EXPECT_EQ(run.status.describe(), c.status) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    if (c.report_on_stdout) {
      EXPECT_NE(run.out.find("test result: ok. 4 passed;"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// On a terminal, a tool that reads it must not be stopped (SIGTTIN) and hold the run for ever:
// it has no terminal to read, and its verdict comes from what it then does. The run is bounded
// only so that a failure here cannot hang the tests.
TEST(TerminalReadingTool, EndsAndIsJudgedByWhatItDoes) {
  if (platform::file_kind("/usr/bin/script") != platform::FileKind::kRegular ||
      platform::file_kind("/usr/bin/timeout") != platform::FileKind::kRegular) {
    GTEST_SKIP() << "needs script (util-linux) and timeout to give the suite a terminal";
  }
  const platform::TempDir dir = platform::TempDir::create();
  // Reads the terminal, then hands over to the contract-keeping fake.
  const std::string tool = e2e::write_executable(
      dir.path() + "/tty-reader", "#!/bin/sh\nread line </dev/tty 2>/dev/null\nexec " +
                                      platform::shell_quote(e2e::kFakeYurn) + " \"$@\"\n");
  const std::string command = "'" + std::string(APICK_SUITE_EXE) + "' --exact " + e2e::kStartup;
  const e2e::SuiteRun run = e2e::run_program(
      "/usr/bin/timeout", {"-s", "KILL", "120", "/usr/bin/script", "-qec", command, "/dev/null"},
      e2e::fake_env({}, {{"BUILD_EXE_yurn", tool}}));
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  // On a terminal the report has colours.
  EXPECT_NE(run.out.find(" 1 passed; 0 failed;"), std::string::npos) << run.out;
}

}  // namespace
