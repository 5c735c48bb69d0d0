// Runs the real suite executable against fake tools that hang, crash or run many times over, and
// checks that it ends cleanly on a POSIX system: interrupted by a signal, past --hook-timeout
// with a helper of the tool's holding its output, and over many rounds without leaking homes,
// descriptors or threads. Some of it runs again where the Linux-only calls fail (an old kernel, a
// sandbox), which the suite must do without on Linux.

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
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "suite_run.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kClear;
using e2e::kHandoff;
using e2e::kOrlume;
using e2e::kStartup;

// How long a test waits for an event that should come within moments; only a safety net.
constexpr int kSafetyMillis = 60'000;

class InterruptE2E : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  // Runs the suite against `tool`; with `without_linux_calls` ("ENOSYS" or "EPERM"), where
  // the Linux-only calls (pidfd_open, signalfd, eventfd and the like) fail with that error.
  e2e::SuiteRun run(const FakeTool& tool, std::vector<std::string> args,
                    const std::string& without_linux_calls = {}) const {
    std::vector<platform::EnvChange> env = e2e::fake_env(tool, {{"TMPDIR", tmp_}});
    if (without_linux_calls.empty()) {
      return e2e::run_suite(std::move(args), std::move(env));
    }
#ifdef APICK_WITHOUT_LINUX_CALLS
    args.insert(args.begin(), {without_linux_calls, APICK_SUITE_EXE});
    return e2e::run_program(APICK_WITHOUT_LINUX_CALLS, std::move(args), std::move(env));
#else
    throw std::logic_error("the Linux-only calls can be taken away only on Linux");
#endif
  }

  std::vector<std::string> leftovers() const {
    return e2e::directory_entries(tmp_);
  }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = dir_.path() + "/tmp";
  std::string report_ = dir_.path() + "/report";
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

// What the blocking fake reports: "pid suite-pid home\n", the home running to the end of the
// line, since a TMPDIR may hold spaces.
struct ToolReport {
  pid_t tool = 0;
  pid_t suite = 0;
  std::string home;
};

ToolReport parse_tool_report(const std::string& line) {
  ToolReport report;
  std::istringstream in(line);
  in >> report.tool >> report.suite;
  if (in && in.get() == ' ') {
    std::getline(in, report.home);
  }
  return report;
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
  ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0) << std::strerror(errno);
  // Open for writing too, so that the read end never sees end of input before the fake writes.
  const platform::FileDescriptor fifo(::open(report_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(fifo.valid()) << std::strerror(errno);

  auto suite = std::async(std::launch::async, [this, &row] {
    // Reports "pid suite-pid home" on the FIFO, then sleeps.
    return run({.startup = FakeScript().report(report_).hang()}, {"--exact", kStartup},
               row.without_linux_calls);
  });
  const std::string line = read_report_line(fifo);
  const auto [tool, suite_pid, home] = parse_tool_report(line);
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

  // SIGQUIT's default action may also leave a core file, as the system's limit allows.
  std::string status = run.status.describe();
  if (row.signal == SIGQUIT && status.ends_with(" (core dumped)")) {
    status.erase(status.size() - std::string_view(" (core dumped)").size());
  }
  EXPECT_EQ(status, "signal: " + std::to_string(row.signal) + " (" + row.name + ")")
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

const std::vector<SignalRow> kSignalRows = {
    {SIGINT, "SIGINT", ""},       {SIGTERM, "SIGTERM", ""},
    {SIGHUP, "SIGHUP", ""},       {SIGQUIT, "SIGQUIT", ""},
#ifdef APICK_WITHOUT_LINUX_CALLS
    {SIGINT, "SIGINT", "ENOSYS"}, {SIGTERM, "SIGTERM", "EPERM"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Signals, InterruptBySignal, testing::ValuesIn(kSignalRows),
                         [](const testing::TestParamInfo<SignalRow>& info) {
                           return info.param.name +
                                  (info.param.without_linux_calls.empty()
                                       ? ""
                                       : "WithoutLinuxCalls" + info.param.without_linux_calls);
                         });

// With --keep-home, the home of the case that an interrupt cut short is kept as a failed case's
// would be, and every format names it: a home left on disk unnamed is lost to its user.
TEST_F(InterruptE2E, KeptHomeOfAnInterruptedCaseIsNamedInEveryFormat) {
  struct Row {
    const char* format;
    int signal;
    std::string signal_name;
    // What names the home in the report, around its path.
    std::string before;
    std::string after;
  };
  // The pretty and terse reports print the interrupted line with it; JUnit writes it as the
  // error's system-out.
  const Row rows[] = {
      {"pretty", SIGINT, "SIGINT", "home kept at: ", "\n"},
      {"terse", SIGHUP, "SIGHUP", "home kept at: ", "\n"},
      {"json", SIGTERM, "SIGTERM", "\"kept_home\":\"", "\"}"},
      {"junit", SIGINT, "SIGINT", "home kept at: ", "\n</system-out>"},

  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    static_cast<void>(::unlink(report_.c_str()));
    ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0) << std::strerror(errno);
    const platform::FileDescriptor fifo(::open(report_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    ASSERT_TRUE(fifo.valid()) << std::strerror(errno);
    auto suite = std::async(std::launch::async, [this, &row] {
      return run({.startup = FakeScript().report(report_).hang()},
                 {"--exact", kStartup, "--keep-home", "--format", row.format});
    });
    const std::string line = read_report_line(fifo);
    const auto [tool, suite_pid, home] = parse_tool_report(line);
    if (line.empty() || tool <= 0 || suite_pid <= 0) {
      ADD_FAILURE() << "the fake tool never reported: '" << line << "'";
      if (!e2e::signal_process(suite_pid, SIGKILL)) {
        e2e::signal_process(tool, SIGKILL);
      }
      return;
    }
    ASSERT_TRUE(e2e::signal_process(suite_pid, row.signal)) << std::strerror(errno);
    const e2e::SuiteRun run = suite.get();

    EXPECT_EQ(run.status.describe(),
              "signal: " + std::to_string(row.signal) + " (" + row.signal_name + ")")
        << run.out << run.err;
    EXPECT_FALSE(process_exists(tool)) << "tool " << tool << " survived";
    EXPECT_EQ(platform::file_kind(home), platform::FileKind::kDirectory) << home;
    EXPECT_NE(run.out.find(row.before + home + row.after), std::string::npos) << home << "\n"
                                                                              << run.out;
    if (row.format == std::string("pretty") || row.format == std::string("terse")) {
      EXPECT_NE(run.out.find("test " + kStartup + " ... interrupted\n"), std::string::npos)
          << run.out;
    }
    // Nothing else stays: the kept home is all there is.
    EXPECT_EQ(leftovers(), std::vector<std::string>{platform::file_name(home)});
    platform::remove_tree(home);
  }
}

#ifdef APICK_WITHOUT_LINUX_CALLS
TEST_F(InterruptE2E, WithoutLinuxCallsAToolThatHangsOrCrashesStillFailsOnlyItsOwnCase) {
  struct Row {
    const char* label;
    FakeTool tool;
    std::vector<std::string> args;
    // The start-up case's exact failure message; the other three cases must pass.
    std::string message;
    // The error that the Linux-only calls fail with.
    std::string without_linux_calls;
  };
  const Row rows[] = {
      {"answers", {}, {}, "", "ENOSYS"},
      {"hangs",
       {.startup = FakeScript().out("started\n").hang()},
       {"--hook-timeout", "1"},
       "yurn plugin-session-start did not finish within 1s (--hook-timeout); got stdout:\n"
       "started\n\nstderr:\n",
       "ENOSYS"},
      {"crashes",
       {.startup = FakeScript().crash()},
       {},
       "yurn plugin-session-start exited non-zero: status=signal: 11 (SIGSEGV) stderr=",
       "EPERM"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.label) + " " + row.without_linux_calls);
    const e2e::SuiteRun run = this->run(row.tool, row.args, row.without_linux_calls);
    if (row.message.empty()) {
      EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
      EXPECT_NE(run.out.find("test result: ok. 4 passed; 0 failed; "), std::string::npos)
          << run.out;
      continue;
    }
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out;
    EXPECT_NE(run.out.find("---- " + kStartup + " ----\n" + row.message + "\n\n"),
              std::string::npos)
        << run.out;
    for (const std::string& name : {kClear, kOrlume, kHandoff}) {
      EXPECT_NE(run.out.find("test " + name + " ... ok\n"), std::string::npos);
    }
    EXPECT_NE(run.out.find("test result: FAILED. 3 passed; 1 failed; "), std::string::npos)
        << run.out;
    EXPECT_TRUE(leftovers().empty());
  }
}
#endif

TEST_F(InterruptE2E, PastTheTimeLimitAHelperHoldingTheOutputGetsTheGraceToEnd) {
  std::vector<std::string> without_linux_calls_errors = {""};
#ifdef APICK_WITHOUT_LINUX_CALLS
  without_linux_calls_errors.push_back("ENOSYS");
#endif
  for (const std::string& without_linux_calls : without_linux_calls_errors) {
    SCOPED_TRACE(without_linux_calls);
    static_cast<void>(::unlink(report_.c_str()));
    static_cast<void>(::unlink((report_ + ".ready").c_str()));
    const e2e::SuiteRun run =
        this->run({.startup = FakeScript().helper(report_)},
                  {"--exact", kStartup, "--hook-timeout", "2"}, without_linux_calls);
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

// A suite stopped (Ctrl-Z, a job scheduler's SIGSTOP) for longer than --hook-timeout while a
// quick tool runs wakes past the deadline: the tool exited and its output ended meanwhile, so
// the case is judged by what the tool did; only a tool still running when the suite looks fails
// by the limit. The shell starts the suite, stops it once the tool has begun, and continues it
// 5 s later; the tool takes 1.5 s against a limit of 3 s.
TEST_F(InterruptE2E, AStoppedSuiteJudgesTheLimitByWhatHappenedMeanwhile) {
  const std::string started = dir_.path() + "/started";
  constexpr const char* kStopAndContinue =
      "\"$@\" & suite=$!\n"
      "while [ ! -e \"$0\" ]; do sleep 0.05; done\n"
      "kill -STOP $suite; sleep 5; kill -CONT $suite\n"
      "wait $suite\n";
  struct Row {
    const char* label;
    FakeScript startup;
    std::string without_linux_calls;
    // Empty when the case must pass.
    std::string message;
  };
  std::vector<Row> rows = {
      {"small output", FakeScript().append(started, "x").sleep(1500ms).answer(), "", ""},
      // Past a pipe's worth, the outputs are read on threads of their own.
      {"large output",
       FakeScript().fill_out(300'000, "0123456\n").append(started, "x").sleep(1500ms).answer(), "",
       ""},
      {"still running", FakeScript().out("begun\n").append(started, "x").hang(), "",
       "yurn plugin-session-start did not finish within 3s (--hook-timeout); got stdout:\n"
       "begun\n"},
  };
#ifdef APICK_WITHOUT_LINUX_CALLS
  rows.push_back(
      {"small output", FakeScript().append(started, "x").sleep(1500ms).answer(), "ENOSYS", ""});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.label) + " " + row.without_linux_calls);
    static_cast<void>(::unlink(started.c_str()));
    std::vector<std::string> args = {"-c", kStopAndContinue, started};
#ifdef APICK_WITHOUT_LINUX_CALLS
    if (!row.without_linux_calls.empty()) {
      args.insert(args.end(), {APICK_WITHOUT_LINUX_CALLS, row.without_linux_calls});
    }
#endif
    args.insert(args.end(), {APICK_SUITE_EXE, "--exact", kStartup, "--hook-timeout", "3"});
    const e2e::SuiteRun run = e2e::run_program(
        "/bin/sh", args, e2e::fake_env({.startup = row.startup}, {{"TMPDIR", tmp_}}));
    if (row.message.empty()) {
      EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
      EXPECT_NE(run.out.find("test result: ok. 1 passed; 0 failed;"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
      EXPECT_NE(run.out.find("---- " + kStartup + " ----\n" + row.message), std::string::npos)
          << run.out;
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

#ifdef __linux__
TEST_F(InterruptE2E, ManyRoundsInOneProcessLeakNoDescriptorsOrThreads) {
  constexpr int kRounds = 100;
  // Each run notes the suite's open descriptors and threads in the report.
  const e2e::SuiteRun run = this->run({.each = FakeScript().count_parent(report_)},
                                      {"--repeat", std::to_string(kRounds), "--test-threads", "1"});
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
#endif

}  // namespace
