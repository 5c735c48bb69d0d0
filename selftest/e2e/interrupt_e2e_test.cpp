// Runs the real suite executable against fake tools that hang, crash or run many times over, and
// checks that it ends cleanly: interrupted by a signal, past --hook-timeout, and over many
// rounds or side by side without leaking homes, descriptors or threads. Some of it runs again
// where the Linux-only calls fail (pidfd_open, signalfd, eventfd and the like: an old kernel, a
// sandbox), which the suite must do without.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "suite_run.hpp"

namespace {

using e2e::kClear;
using e2e::kHandoff;
using e2e::kOrlume;
using e2e::kStartup;

// A fake tool that answers a clean start-up with the envelope and everything else with silence,
// unless APICK_FAKE_MODE makes it misbehave on the clean start-up:
//   block:  reports "pid suite-pid home" on the FIFO APICK_REPORT, then sleeps;
//   sleep:  prints "started", then sleeps;
//   segv:   ends itself with SIGSEGV;
//   count:  appends the suite's open descriptors and threads to APICK_REPORT each run;
//   helper: leaves a helper holding standard output, which on SIGTERM writes "term" to
//           APICK_REPORT, takes a moment to clean up, writes "cleaned" and ends; the tool
//           itself exits once the helper is ready.
constexpr const char* kFakeTool = R"SH(#!/bin/sh
input=$(cat)
mode=${APICK_FAKE_MODE:-good}
if [ "$mode" = count ]; then
  echo "$(ls /proc/$PPID/fd | wc -l) $(ls /proc/$PPID/task | wc -l)" >> "$APICK_REPORT"
fi
case "$input" in
  *'"agent_type"'*|*'"clear"'*) exit 0 ;;
esac
[ "${YURN_HANDOFF_CHILD-}" = 1 ] && exit 0
case "$mode" in
  block) echo "$$ $PPID $VTL_HOME" > "$APICK_REPORT"; exec sleep 600 ;;
  sleep) echo started; exec sleep 600 ;;
  segv) ulimit -c 0; kill -SEGV $$ ;;
  helper)
    (
      trap 'echo term >> "$APICK_REPORT"; sleep 0.2; echo cleaned >> "$APICK_REPORT"; exit 0' TERM
      echo ready > "$APICK_REPORT.ready"
      while :; do sleep 1; done
    ) &
    until [ -s "$APICK_REPORT.ready" ]; do sleep 0.05; done
    exit 0 ;;
esac
echo '{"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>x</vtl-live-auto-pick>"}}'
)SH";

// How long a test waits for an event that should come within moments; only a safety net.
constexpr int kSafetyMillis = 60'000;

class InterruptE2E : public testing::Test {
 protected:
  void SetUp() override {
    fake_ = e2e::write_script(dir_.path() + "/yurn", kFakeTool);
    platform::create_directory(tmp_);
  }

  std::vector<platform::EnvChange> env(const std::string& mode) const {
    return {{"BUILD_EXE_yurn", fake_},
            {"APICK_FAKE_MODE", mode},
            {"APICK_REPORT", report_},
            {"TMPDIR", tmp_},
            {"BUILD_TARGET_RUNNER", std::nullopt}};
  }

  // Runs the suite against the fake in `mode`; with `without_linux_calls` ("ENOSYS" or
  // "EPERM"), where the Linux-only calls fail with that error. Skips the test where that cannot
  // be arranged (off Linux).
  e2e::SuiteRun run(const std::string& mode, std::vector<std::string> args,
                    const std::string& without_linux_calls = {}) const {
    if (without_linux_calls.empty()) {
      return e2e::run_suite(std::move(args), env(mode));
    }
#if defined(APICK_WITHOUT_LINUX_CALLS)
    args.insert(args.begin(), {without_linux_calls, APICK_SUITE_EXE});
    return e2e::run_program(APICK_WITHOUT_LINUX_CALLS, std::move(args), env(mode));
#else
    return {};
#endif
  }

  // Whether a row that runs without the Linux-only calls can run here.
  static bool can_run_without_linux_calls() {
#if defined(APICK_WITHOUT_LINUX_CALLS)
    return true;
#else
    return false;
#endif
  }

  std::vector<std::string> leftovers() const {
    return e2e::directory_entries(tmp_);
  }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = dir_.path() + "/tmp";
  std::string report_ = dir_.path() + "/report";
  std::string fake_;
};

// The line the blocking fake writes to the FIFO, read with a safety bound; empty on timeout.
std::string read_report_line(const platform::FileDescriptor& fifo) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd ready = {fifo.get(), POLLIN, 0};
    if (::poll(&ready, 1, kSafetyMillis) <= 0) {
      return {};
    }
    char buffer[256];
    const ssize_t got = ::read(fifo.get(), buffer, sizeof buffer);
    if (got <= 0) {
      return {};
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line;
}

bool process_exists(pid_t pid) {
  return e2e::signal_process(pid, 0) || (pid > 0 && errno != ESRCH);
}

struct SignalRow {
  int signal;
  std::string name;
  // Empty, or the error that the Linux-only calls fail with.
  std::string without_linux_calls;
};

void PrintTo(const SignalRow& row, std::ostream* out) {
  *out << row.name << (row.without_linux_calls.empty() ? "" : " without Linux calls");
}

class InterruptBySignal : public InterruptE2E, public testing::WithParamInterface<SignalRow> {};

TEST_P(InterruptBySignal, EndsTheToolRemovesTheHomeAndDiesByTheSignal) {
  const SignalRow& row = GetParam();
  if (!row.without_linux_calls.empty() && !can_run_without_linux_calls()) {
    GTEST_SKIP() << "the Linux-only calls can be taken away only on Linux";
  }
  ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0) << std::strerror(errno);
  // Open for writing too, so that the read end never sees end of input before the fake writes.
  const platform::FileDescriptor fifo(::open(report_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(fifo.valid()) << std::strerror(errno);

  auto suite = std::async(std::launch::async, [this, &row] {
    return run("block", {"--exact", kStartup}, row.without_linux_calls);
  });
  const std::string line = read_report_line(fifo);
  pid_t tool = 0;
  pid_t suite_pid = 0;
  std::string home;
  std::istringstream(line) >> tool >> suite_pid >> home;
  if (line.empty() || tool <= 0 || suite_pid <= 0) {
    // Nothing to interrupt: let the suite end on its own before failing.
    ADD_FAILURE() << "the fake tool never reported: '" << line << "'";
    if (!e2e::signal_process(suite_pid, SIGKILL)) {
      e2e::signal_process(tool, SIGKILL);
    }
    return;
  }
  ASSERT_TRUE(e2e::signal_process(suite_pid, row.signal)) << std::strerror(errno);
  const e2e::SuiteRun run = suite.get();

  EXPECT_EQ(run.status.describe(), "signal: " + std::to_string(row.signal) + " (" + row.name + ")")
      << run.out << run.err;
  EXPECT_FALSE(process_exists(tool)) << "tool " << tool << " survived";
  EXPECT_FALSE(platform::file_kind(home) != platform::FileKind::kMissing) << home;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_NE(run.out.find("test " + kStartup + " ... interrupted\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("interrupted by " + row.name + " while running " + kStartup + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("test result:"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptBySignal,
    testing::Values(SignalRow{SIGINT, "SIGINT", ""}, SignalRow{SIGTERM, "SIGTERM", ""},
                    SignalRow{SIGHUP, "SIGHUP", ""}, SignalRow{SIGINT, "SIGINT", "ENOSYS"},
                    SignalRow{SIGTERM, "SIGTERM", "EPERM"}),
    [](const testing::TestParamInfo<SignalRow>& info) {
      return info.param.name + (info.param.without_linux_calls.empty()
                                    ? ""
                                    : "WithoutLinuxCalls" + info.param.without_linux_calls);
    });

struct HangRow {
  std::string mode;
  std::vector<std::string> args;
  // The start-up case's exact failure message; the other three cases must pass.
  std::string message;
  // Empty, or the error that the Linux-only calls fail with.
  std::string without_linux_calls;
};

TEST_F(InterruptE2E, AToolThatHangsOrCrashesFailsOnlyItsOwnCase) {
  const std::string timed_out =
      "yurn plugin-session-start did not finish within 1s (--hook-timeout); got stdout:\n"
      "started\n\nstderr:\n";
  const std::string crashed =
      "yurn plugin-session-start exited non-zero: status=signal: 11 (SIGSEGV) stderr=";
  const std::vector<HangRow> rows = {
      {"sleep", {"--hook-timeout", "1"}, timed_out, ""},
      {"segv", {}, crashed, ""},
      {"good", {}, "", "ENOSYS"},
      {"sleep", {"--hook-timeout", "1"}, timed_out, "ENOSYS"},
      {"segv", {}, crashed, "EPERM"},
  };
  for (const HangRow& row : rows) {
    SCOPED_TRACE(row.mode + " " + row.without_linux_calls);
    if (!row.without_linux_calls.empty() && !can_run_without_linux_calls()) {
      continue;
    }
    const e2e::SuiteRun run = this->run(row.mode, row.args, row.without_linux_calls);
    if (row.message.empty()) {
      EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
      EXPECT_NE(run.out.find("test result: ok. 4 passed; 0 failed; "), std::string::npos)
          << run.out;
      continue;
    }
    EXPECT_EQ(run.status.describe(), "exit status: 101") << row.mode << "\n" << run.out;
    EXPECT_NE(run.out.find("---- " + kStartup + " ----\n" + row.message + "\n\n"),
              std::string::npos)
        << row.mode << "\n"
        << run.out;
    for (const std::string& name : {kClear, kOrlume, kHandoff}) {
      EXPECT_NE(run.out.find("test " + name + " ... ok\n"), std::string::npos) << row.mode;
    }
    EXPECT_NE(run.out.find("test result: FAILED. 3 passed; 1 failed; "), std::string::npos)
        << row.mode << "\n"
        << run.out;
    EXPECT_TRUE(leftovers().empty()) << row.mode;
  }
}

TEST_F(InterruptE2E, PastTheTimeLimitAHelperHoldingTheOutputGetsTheGraceToEnd) {
  for (const std::string without_linux_calls : {"", "ENOSYS"}) {
    SCOPED_TRACE(without_linux_calls);
    if (!without_linux_calls.empty() && !can_run_without_linux_calls()) {
      continue;
    }
    static_cast<void>(::unlink(report_.c_str()));
    static_cast<void>(::unlink((report_ + ".ready").c_str()));
    const e2e::SuiteRun run =
        this->run("helper", {"--exact", kStartup, "--hook-timeout", "2"}, without_linux_calls);
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    // Its standard error may tell that the helper's sleep was terminated.
    EXPECT_NE(run.out.find("---- " + kStartup +
                           " ----\nyurn plugin-session-start did not finish within 2s "
                           "(--hook-timeout); got stdout:\n\nstderr:\n"),
              std::string::npos)
        << run.out;
    // SIGKILL right behind SIGTERM would end the helper while it cleans up.
    const bool reported = platform::file_kind(report_) != platform::FileKind::kMissing;
    EXPECT_EQ(reported ? platform::read_file(report_) : "(nothing)", "term\ncleaned\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(InterruptE2E, ManyRoundsInOneProcessLeakNoDescriptorsOrThreads) {
  constexpr int kRounds = 100;
  const e2e::SuiteRun run =
      this->run("count", {"--repeat", std::to_string(kRounds), "--test-threads", "1"});
  ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.err;
  std::size_t summaries = 0;
  for (std::size_t at = run.out.find("test result: ok. 4 passed;"); at != std::string::npos;
       at = run.out.find("test result: ok. 4 passed;", at + 1)) {
    ++summaries;
  }
  EXPECT_EQ(summaries, std::size_t{kRounds});

  std::istringstream report(platform::read_file(report_));
  std::vector<int> fds;
  std::vector<int> threads;
  int fd_count = 0;
  int thread_count = 0;
  while (report >> fd_count >> thread_count) {
    fds.push_back(fd_count);
    threads.push_back(thread_count);
  }
  ASSERT_EQ(fds.size(), std::size_t{4 * kRounds});
  // Descriptors are closed before the tool sees the end of its input, so their count is exact.
  // A thread that has just closed its descriptor may not have ended yet, so threads are
  // compared by the most seen: a leak of one per run would add hundreds.
  EXPECT_EQ(fds.front(), fds.back());
  const auto most = [](auto first, auto last) { return *std::max_element(first, last); };
  EXPECT_LE(most(threads.end() - 40, threads.end()), most(threads.begin(), threads.begin() + 40));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InterruptE2E, SuitesRunningSideBySideShareATemporaryFolder) {
  std::vector<std::future<e2e::SuiteRun>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [this] { return run("good", {}); }));
  }
  for (std::future<e2e::SuiteRun>& future : runs) {
    const e2e::SuiteRun run = future.get();
    EXPECT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out;
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
