// Runs the real suite executable against slow fake tools and ends or disturbs the run the ways
// CI does on a POSIX system: the report's reader goes away, a signal comes twice, signals were
// ignored from the start, the memory is capped. Whatever happens, no home may stay behind in
// TMPDIR and no tool may outlive the run.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tool.hpp"
#include "json_reader.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/core/utf8.hpp"
#include "suite_run.hpp"

namespace {

using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kClear;
using e2e::kHandoff;
using e2e::kOrlume;
using e2e::kStartup;

// How long a test waits for what should come within moments; only a safety net.
constexpr auto kSafety = std::chrono::seconds(60);

bool process_exists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// Sends `signal` to `pid`, never to a group or to everyone: a pid that was never read is 0.
void send_signal(pid_t pid, int signal) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, signal), 0) << std::strerror(errno);
}

// What the fake tool reported about itself.
struct ToolReport {
  pid_t tool = 0;
  pid_t suite = 0;
  std::string home;
};

class CleanupE2E : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  // On a clean start-up, appends "pid suite-pid home" to the report and sleeps until killed.
  FakeTool reporting() const { return {.startup = FakeScript().report(report_).hang()}; }

  // The same, but notes each SIGTERM in the report and goes on sleeping.
  FakeTool stubborn() const {
    return {.startup = FakeScript().report(report_).shrug_term(report_)};
  }

  // Reports the same way, then waits for the file go_ before answering.
  FakeTool waiting() const {
    return {.startup = FakeScript().report(report_).wait_for(go_).answer()};
  }

  std::vector<platform::EnvChange> env(const FakeTool& tool) const {
    return e2e::fake_env(
        tool, {{"TMPDIR", tmp_}, {"APICK_SUITE", APICK_SUITE_EXE}, {"APICK_REPORT", report_}});
  }

  // Runs `script` with sh, the suite's path in $APICK_SUITE and the report's in $APICK_REPORT,
  // on a thread of its own.
  std::future<e2e::SuiteRun> start_shell(const FakeTool& tool, const std::string& script) {
    return std::async(std::launch::async, [env = env(tool), script] {
      return e2e::run_program("/bin/sh", {"-c", script}, env);
    });
  }

  std::future<e2e::SuiteRun> start_suite(const FakeTool& tool, std::vector<std::string> args) {
    return std::async(std::launch::async,
                      [env = env(tool), args] { return e2e::run_suite(args, env); });
  }

  // The report's first line once the fake tool has written it; a default report on timeout.
  ToolReport wait_for_tool() const {
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = report_text();
      if (const std::size_t end = text.find('\n'); end != std::string::npos) {
        ToolReport report;
        std::istringstream(text.substr(0, end)) >> report.tool >> report.suite >> report.home;
        return report;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  // Waits until the report holds `needle`; false on timeout.
  bool wait_for_report(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (std::chrono::steady_clock::now() < deadline) {
      if (report_text().find(needle) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string report_text() const {
    return platform::file_kind(report_) == platform::FileKind::kRegular
               ? platform::read_file(report_)
               : std::string();
  }

  // A tool whose suite has ended must be gone: it was killed and reaped, or ended by itself.
  void expect_nothing_left(const ToolReport& report) const {
    if (process_exists(report.tool)) {
      ADD_FAILURE() << "tool " << report.tool << " survived";
      // Its group, which the suite made for it, so that no test leaves a stray behind.
      static_cast<void>(::kill(-report.tool, SIGKILL));
    }
    EXPECT_EQ(platform::file_kind(report.home), platform::FileKind::kMissing) << report.home;
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
  }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = dir_.path() + "/tmp";
  std::string report_ = dir_.path() + "/report";
  std::string go_ = dir_.path() + "/go";
};

TEST_F(CleanupE2E, AReaderThatGoesAwayEndsTheRunLikeAnInterrupt) {
  // The reader takes the first line, waits until the tool runs, and leaves; the suite's own
  // status goes to a file, as a shell pipeline keeps only the last one's.
  const std::string status_file = dir_.path() + "/status";
  auto shell =
      start_shell(reporting(), "{ \"$APICK_SUITE\" --test-threads 4; echo $? > " +
                                   platform::shell_quote(status_file) +
                                   "; } | { IFS= read -r first; echo \"read: $first\" >&2;"
                                   " i=0; while [ ! -s \"$APICK_REPORT\" ] && [ $i -lt 1200 ]; do"
                                   " sleep 0.05; i=$((i + 1)); done; }");
  const ToolReport report = wait_for_tool();
  ASSERT_EQ(shell.wait_for(kSafety), std::future_status::ready);
  const e2e::SuiteRun run = shell.get();
  ASSERT_GT(report.tool, 0) << run.err;

  EXPECT_NE(run.err.find("read: running 4 tests"), std::string::npos) << run.err;
  // Ended by SIGPIPE, as the write would have ended it, but only after the cleanup.
  EXPECT_EQ(platform::read_file(status_file), std::to_string(128 + SIGPIPE) + "\n") << run.err;
  EXPECT_NE(run.err.find("writing the report failed: its reader has gone"), std::string::npos)
      << run.err;
  expect_nothing_left(report);
}

TEST_F(CleanupE2E, ASecondSignalSkipsTheGraceButNotTheCleanup) {
  auto suite = start_suite(stubborn(), {"--exact", kStartup});
  const ToolReport report = wait_for_tool();
  ASSERT_GT(report.suite, 0);
  send_signal(report.suite, SIGTERM);
  // The tool shrugs the first one off, so the suite is still in its grace when the second
  // one comes, as from GNU timeout signalling the suite and then its group.
  ASSERT_TRUE(wait_for_report("TERM"));
  send_signal(report.suite, SIGTERM);
  ASSERT_EQ(suite.wait_for(kSafety), std::future_status::ready);
  const e2e::SuiteRun run = suite.get();

  EXPECT_EQ(run.status.describe(), "signal: 15 (SIGTERM)") << run.out << run.err;
  EXPECT_NE(run.out.find("interrupted by SIGTERM while running " + kStartup), std::string::npos)
      << run.out;
  expect_nothing_left(report);
}

TEST_F(CleanupE2E, SignalsIgnoredAtTheStartStayIgnored) {
  // As `nohup` leaves SIGHUP, and a shell without job control SIGINT for a job in the
  // background.
  auto shell = start_shell(waiting(), "trap '' INT HUP; exec \"$APICK_SUITE\" --exact " + kStartup);
  const ToolReport report = wait_for_tool();
  ASSERT_GT(report.suite, 0);
  send_signal(report.suite, SIGHUP);
  send_signal(report.suite, SIGINT);
  // Had either been taken, the run would be interrupted now; give it the moment a signal
  // needs to arrive, then let the tool answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  platform::write_file(go_, "");
  ASSERT_EQ(shell.wait_for(kSafety), std::future_status::ready);
  const e2e::SuiteRun run = shell.get();

  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  EXPECT_NE(run.out.find("test " + kStartup + " ... ok\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test result: ok. 1 passed;"), std::string::npos) << run.out;
  EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
}

TEST_F(CleanupE2E, TheSummaryComesOutWhateverTheMemoryLimit) {
  if (e2e::kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a memory limit";
  }
  // From where the large message can no longer be built up to where it is copied freely, in
  // steps small enough to meet the band where a run that copies it would fail.
  // The wrapper agent's answer is 20 MB and then the tag, which fails its case with a message
  // that large.
  const FakeTool large = {.orlume =
                              FakeScript().fill_out(20'000'000, "x").out("<vtl-live-auto-pick>\n")};
  for (int kib = 100'000; kib <= 250'000; kib += 12'500) {
    const e2e::SuiteRun run = start_shell(large, "ulimit -v " + std::to_string(kib) +
                                                     "; exec \"$APICK_SUITE\" --test-threads 1")
                                  .get();
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    EXPECT_EQ(run.err.find("the case runner failed"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("\ntest result: "), std::string::npos) << run.err;
    // The wrapper agent's answer carries the tag, so its case fails whether or not the capture
    // held the whole output; the verdicts that were reached must come out, each failure with its
    // block.
    EXPECT_NE(run.out.find("\ntest result: FAILED."), std::string::npos) << run.out.substr(0, 2000);
    EXPECT_NE(run.out.find("test " + kOrlume + " ... FAILED\n"), std::string::npos)
        << run.out.substr(0, 2000);
    EXPECT_EQ(run.status.describe(), "exit status: 101");
    for (const std::string& name : {kClear, kStartup, kOrlume, kHandoff}) {
      if (run.out.find("test " + name + " ... FAILED\n") != std::string::npos) {
        EXPECT_NE(run.out.find("\n---- " + name + " ----\n"), std::string::npos) << name;
      }
    }
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
  }
}

TEST_F(CleanupE2E, TheJsonReportIsValidUtf8WhatEverBytesAPathHolds) {
  // A tool path with byte 0xFF in it shows up in every case's failure message.
  const std::string missing = dir_.path() + "/odd\xFF/yurn";
  const std::vector<platform::EnvChange> changes =
      e2e::fake_env(reporting(), {{"TMPDIR", tmp_}, {"BUILD_EXE_yurn", missing}});
  const e2e::SuiteRun json = e2e::run_suite({"--format", "json"}, changes);
  EXPECT_EQ(json.status.describe(), "exit status: 101") << json.out << json.err;

  std::size_t failed = 0;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(platform::is_valid_utf8(line)) << line;
    const yurn::JsonValue event = yurn::parse_json(line);
    const yurn::JsonValue* message = event.find("message");
    if (message != nullptr) {
      ++failed;
      EXPECT_NE(message->text.find("/odd\xEF\xBF\xBD/yurn"), std::string::npos) << message->text;
    }
  }
  EXPECT_EQ(failed, 4u) << json.out;

  // The human-readable report keeps the bytes as they are.
  const e2e::SuiteRun pretty = e2e::run_suite({}, changes);
  EXPECT_NE(pretty.out.find(missing), std::string::npos) << pretty.out;
}

}  // namespace
