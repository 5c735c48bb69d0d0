#include "platform/runner/case_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/owned_file.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/case_failure.hpp"
#include "platform/runner/exit_codes.hpp"
#ifndef _WIN32
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/signals.hpp"
#endif

namespace platform {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;

// The control of the run whose case this thread runs, as the case's context hands it out; null
// outside a run.
RunControl* run_control() {
  CaseContext* context = CaseContext::current();
  return context != nullptr ? context->control() : nullptr;
}

// The bodies are plain function pointers, so what they record lives here.
enum Body { kPass, kCaseFailure, kRuntimeError, kInt, kIgnored, kAlpha, kAlphaBeta, kBodyCount };
std::atomic<int> g_calls[kBodyCount];

// A NUL byte and CR LF inside: the report must carry them through untouched.
const std::string kFailureMessage = "first line\0after nul\r\nlast line"s;

void pass_body() {
  ++g_calls[kPass];
}
void case_failure_body() {
  ++g_calls[kCaseFailure];
  throw CaseFailure(kFailureMessage);
}
void runtime_error_body() {
  ++g_calls[kRuntimeError];
  throw std::runtime_error("runtime trouble");
}
void int_body() {
  ++g_calls[kInt];
  throw 42;
}
void ignored_body() {
  ++g_calls[kIgnored];
}
void alpha_body() {
  ++g_calls[kAlpha];
}
void alpha_beta_body() {
  ++g_calls[kAlphaBeta];
}

CaseDescriptor make_case(std::string_view name, void (*body)(), std::uint32_t line = 1) {
  CaseDescriptor descriptor;
  descriptor.name = name;
  descriptor.source_file = "tests/sample.cpp";
  descriptor.start_line = line;
  descriptor.start_column = 4;
  descriptor.end_line = line;
  descriptor.end_column = 4 + static_cast<std::uint32_t>(name.size());
  descriptor.kind = CaseKind::kIntegration;
  descriptor.body = body;
  return descriptor;
}

// Out of name order on purpose.
const CaseDescriptor kMixedTable[] = {
    make_case("c_fails_with_runtime_error", runtime_error_body, 30),
    make_case("a_passes", pass_body, 10),
    make_case("d_fails_with_int", int_body, 40),
    make_case("b_fails_with_case_failure", case_failure_body, 20),
};

CaseDescriptor make_ignored_case() {
  CaseDescriptor descriptor = make_case("b_ignored", ignored_body);
  descriptor.ignored = true;
  descriptor.ignore_message = "not today";
  return descriptor;
}

const CaseDescriptor kPassingTable[] = {
    make_case("a_passes", pass_body),
    make_ignored_case(),
};

const CaseDescriptor kPrefixTable[] = {
    make_case("alpha", alpha_body),
    make_case("alpha_beta", alpha_beta_body),
};

struct RunOutput {
  int status = -1;
  std::string text;
};

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, count);
  }
  return text;
}

RunOutput run(std::vector<std::string_view> args, std::span<const CaseDescriptor> table,
              const RunTuning& tuning = {}) {
  const OwnedFile out(std::tmpfile());
  if (!out) {
    ADD_FAILURE() << "tmpfile failed";
    return {};
  }
  RunOutput result;
  result.status = run_cases("suite_bin", args, table, out.get(), tuning);
  result.text = read_all(out.get());
  EXPECT_EQ(std::ferror(out.get()), 0);
  return result;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True when `text` is a wall time such as "12.34s" followed by exactly `rest`.
bool is_time_then(std::string_view text, std::string_view rest) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++i;
  }
  if (i == 0 || text.substr(i, 1) != ".") {
    return false;
  }
  const std::string_view fraction = text.substr(i + 1, 3);
  return fraction.size() == 3 && is_digit(fraction[0]) && is_digit(fraction[1]) &&
         fraction[2] == 's' && text.substr(i + 4) == rest;
}

// Splits the output at the wall time, the one part that differs between runs.
void expect_output(const std::string& text, const std::string& before_time,
                   const std::string& after_time) {
  const std::size_t marker = before_time.size();
  ASSERT_GE(text.size(), marker) << text;
  EXPECT_EQ(text.substr(0, marker), before_time);
  EXPECT_TRUE(is_time_then(std::string_view(text).substr(marker), after_time))
      << text.substr(marker);
}

class CaseRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    for (std::atomic<int>& calls : g_calls) {
      calls = 0;
    }
  }
};

class MixedTableTest : public CaseRunnerTest,
                       public testing::WithParamInterface<std::string_view> {};

TEST_P(MixedTableTest, EveryCaseRunsOnceAndEachFailureIsReported) {
  const RunOutput output = run({GetParam()}, kMixedTable);

  EXPECT_EQ(output.status, kExitFailure);
  for (Body body : {kPass, kCaseFailure, kRuntimeError, kInt}) {
    EXPECT_EQ(g_calls[body], 1) << "body " << body;
  }
  EXPECT_THAT(output.text, testing::StartsWith("running 4 tests\n"));
  // Result lines appear in completion order, which several threads make unpredictable.
  for (const char* line :
       {"test a_passes ... ok\n", "test b_fails_with_case_failure ... FAILED\n",
        "test c_fails_with_runtime_error ... FAILED\n", "test d_fails_with_int ... FAILED\n"}) {
    EXPECT_THAT(output.text, HasSubstr(line));
  }
  // The failures block is in name order whatever the threads did.
  expect_output(output.text.substr(output.text.find("\nfailures:\n")),
                "\nfailures:\n\n"
                "---- b_fails_with_case_failure ----\n" +
                    kFailureMessage +
                    "\n\n"
                    "---- c_fails_with_runtime_error ----\n"
                    "runtime trouble\n\n"
                    "---- d_fails_with_int ----\n"
                    "case aborted with an exception of unknown type\n\n"
                    "failures:\n"
                    "    b_fails_with_case_failure\n"
                    "    c_fails_with_runtime_error\n"
                    "    d_fails_with_int\n"
                    "\n"
                    "test result: FAILED. 1 passed; 3 failed; 0 ignored; 0 filtered out; "
                    "finished in ",
                "\n\n");
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, MixedTableTest,
                         testing::Values("--test-threads=1", "--test-threads=8"));

TEST_F(CaseRunnerTest, OneThreadReportsInNameOrder) {
  const RunOutput output = run({"--test-threads=1"}, kMixedTable);
  EXPECT_THAT(output.text, testing::StartsWith("running 4 tests\n"
                                               "test a_passes ... ok\n"
                                               "test b_fails_with_case_failure ... FAILED\n"
                                               "test c_fails_with_runtime_error ... FAILED\n"
                                               "test d_fails_with_int ... FAILED\n"
                                               "\nfailures:\n"));
}

TEST_F(CaseRunnerTest, IgnoredCasesFollowTheIgnoredOptions) {
  const struct {
    std::vector<std::string_view> args;
    int pass_calls;
    int ignored_calls;
    std::string before_time;
  } rows[] = {
      {{},
       1,
       0,
       "running 2 tests\n"
       "test a_passes ... ok\n"
       "test b_ignored ... ignored, not today\n"
       "\n"
       "test result: ok. 1 passed; 0 failed; 1 ignored; 0 filtered out; finished in "},
      {{"--ignored"},
       0,
       1,
       "running 1 test\n"
       "test b_ignored ... ok\n"
       "\n"
       "test result: ok. 1 passed; 0 failed; 0 ignored; 1 filtered out; finished in "},
      {{"--include-ignored"},
       1,
       1,
       "running 2 tests\n"
       "test a_passes ... ok\n"
       "test b_ignored ... ok\n"
       "\n"
       "test result: ok. 2 passed; 0 failed; 0 ignored; 0 filtered out; finished in "},
  };
  for (const auto& row : rows) {
    SetUp();
    std::vector<std::string_view> args = row.args;
    args.push_back("--test-threads=1");
    SCOPED_TRACE(row.before_time);
    const RunOutput output = run(args, kPassingTable);
    EXPECT_EQ(output.status, kExitSuccess);
    EXPECT_EQ(g_calls[kPass], row.pass_calls);
    EXPECT_EQ(g_calls[kIgnored], row.ignored_calls);
    expect_output(output.text, row.before_time, "\n\n");
  }
}

TEST_F(CaseRunnerTest, InvalidCommandLineRunsNothing) {
  const std::vector<std::string_view> rows[] = {
      {"--frob"},
      {"--test-threads=0"},
      {"--test-threads"},
      {"--ignored", "--include-ignored"},
      {"--list", "--format=xml"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(args.front());
    const RunOutput output = run(args, kMixedTable);
    EXPECT_EQ(output.status, kExitFailure);
    EXPECT_EQ(output.text, "");
  }
  for (const std::atomic<int>& calls : g_calls) {
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(CaseRunnerTest, HelpPrintsUsageAndRunsNothing) {
  const RunOutput output = run({"--help"}, kMixedTable);
  EXPECT_EQ(output.status, kExitSuccess);
  EXPECT_THAT(output.text, testing::StartsWith("Usage: suite_bin "));
  for (const std::atomic<int>& calls : g_calls) {
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(CaseRunnerTest, ListingShowsSelectedCasesWithoutRunningThem) {
  const struct {
    std::vector<std::string_view> args;
    std::string expected;
  } rows[] = {
      {{"--list"},
       "a_passes: test\n"
       "b_fails_with_case_failure: test\n"
       "c_fails_with_runtime_error: test\n"
       "d_fails_with_int: test\n"
       "\n"
       "4 tests, 0 benchmarks\n"},
      {{"--list", "--exact", "a_passes"}, "a_passes: test\n\n1 test, 0 benchmarks\n"},
      {{"--list", "fails", "--skip", "int", "-q"},
       "b_fails_with_case_failure: test\n"
       "c_fails_with_runtime_error: test\n"},
      {{"--list", "--format", "json", "a_"},
       R"({"type":"test","event":"discovered","name":"a_passes","kind":"integration","ignored":false,"ignore_message":"","source_path":"tests/sample.cpp","start_line":10,"start_col":4,"end_line":10,"end_col":12}
{"type":"suite","event":"discovered","test_count":1}
)"},
      {{"--list", "nothing"}, "\n0 tests, 0 benchmarks\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    const RunOutput output = run(row.args, kMixedTable);
    EXPECT_EQ(output.status, kExitSuccess);
    EXPECT_EQ(output.text, row.expected);
  }
  for (const std::atomic<int>& calls : g_calls) {
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(CaseRunnerTest, ExactSelectionRunsOnlyThatCase) {
  const RunOutput output = run({"--exact", "alpha"}, kPrefixTable);
  EXPECT_EQ(output.status, kExitSuccess);
  EXPECT_EQ(g_calls[kAlpha], 1);
  EXPECT_EQ(g_calls[kAlphaBeta], 0);
  expect_output(output.text,
                "running 1 test\n"
                "test alpha ... ok\n"
                "\n"
                "test result: ok. 1 passed; 0 failed; 0 ignored; 1 filtered out; finished in ",
                "\n\n");
}

TEST_F(CaseRunnerTest, FilterMatchingNothingRunsNothingAndSucceeds) {
  const RunOutput output = run({"no_such_case"}, kMixedTable);
  EXPECT_EQ(output.status, kExitSuccess);
  for (const std::atomic<int>& calls : g_calls) {
    EXPECT_EQ(calls, 0);
  }
  expect_output(output.text,
                "running 0 tests\n"
                "\n"
                "test result: ok. 0 passed; 0 failed; 0 ignored; 4 filtered out; finished in ",
                "\n\n");
}

TEST_F(CaseRunnerTest, JsonFormatReportsEachEvent) {
  const RunOutput output = run({"--format=json", "--test-threads=1", "a_", "b_"}, kMixedTable);
  EXPECT_EQ(output.status, kExitFailure);
  expect_output(output.text,
                R"({"type":"suite","event":"started","test_count":2}
{"type":"test","event":"started","name":"a_passes"}
{"type":"test","name":"a_passes","event":"ok"}
{"type":"test","event":"started","name":"b_fails_with_case_failure"}
{"type":"test","name":"b_fails_with_case_failure","event":"failed","message":"first line\u0000after nul\r\nlast line"}
{"type":"suite","event":"failed","passed":1,"failed":1,"ignored":0,"filtered_out":2,"exec_time":")",
                "\"}\n");
}

// An expected abort turns the verdict around; the message check applies only when one is given.
void throws_boom() {
  throw CaseFailure("boom happened");
}
void returns_quietly() {}

CaseDescriptor expecting_abort(std::string_view name, void (*body)(),
                               std::optional<std::string_view> message) {
  CaseDescriptor descriptor = make_case(name, body);
  descriptor.expected_abort.expected = true;
  descriptor.expected_abort.message = message;
  return descriptor;
}

TEST_F(CaseRunnerTest, ExpectedAbortVerdicts) {
  const CaseDescriptor table[] = {
      expecting_abort("a_any_abort", throws_boom, std::nullopt),
      expecting_abort("b_matching_abort", throws_boom, "boom"),
      expecting_abort("c_wrong_message", throws_boom, "bang"),
      expecting_abort("d_returns", returns_quietly, std::nullopt),
  };
  const RunOutput output = run({"--test-threads=1"}, table);
  EXPECT_EQ(output.status, kExitFailure);
  EXPECT_THAT(output.text, testing::StartsWith("running 4 tests\n"
                                               "test a_any_abort ... ok\n"
                                               "test b_matching_abort ... ok\n"
                                               "test c_wrong_message ... FAILED\n"
                                               "test d_returns ... FAILED\n"
                                               "\n"
                                               "failures:\n"
                                               "\n"
                                               "---- c_wrong_message ----\n"
                                               "abort message did not contain the expected text\n"
                                               "  message: boom happened\n"
                                               " expected substring: bang\n"
                                               "\n"
                                               "---- d_returns ----\n"
                                               "case returned but was expected to abort\n"
                                               "\n"));
}

// Four cases that can only all pass if all four are running at the same moment.
struct Meeting {
  std::latch barrier{4};
  // A safety net only, shared so that a runner that ran the cases one by one fails the test
  // within one bound instead of hanging.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
};
std::atomic<Meeting*> g_meeting{nullptr};

void meet_at_barrier() {
  Meeting& meeting = *g_meeting.load();
  meeting.barrier.count_down();
  while (!meeting.barrier.try_wait()) {
    if (std::chrono::steady_clock::now() > meeting.deadline) {
      throw CaseFailure("the other cases never reached the barrier");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(CaseRunnerTest, FourThreadsRunFourCasesConcurrently) {
  Meeting meeting;
  g_meeting = &meeting;
  const CaseDescriptor table[] = {
      make_case("meet_1", meet_at_barrier),
      make_case("meet_2", meet_at_barrier),
      make_case("meet_3", meet_at_barrier),
      make_case("meet_4", meet_at_barrier),
  };
  const RunOutput output = run({"--test-threads", "4"}, table);
  g_meeting = nullptr;
  EXPECT_EQ(output.status, kExitSuccess) << output.text;
  EXPECT_THAT(output.text, HasSubstr("test result: ok. 4 passed; 0 failed;"));
}

// A case body that reads the report as it is written (the runner flushes each event), through
// a second stream on the report's file, until the slow warning shows; only a warning that is
// really printed lets it return. A file rather than a pipe, so that every system runs it.
struct SlowReport {
  std::FILE* reader = nullptr;
  std::string_view awaited;
  std::string seen;
};
std::atomic<SlowReport*> g_slow_report{nullptr};

void wait_for_slow_warning() {
  SlowReport& report = *g_slow_report.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (report.seen.find(report.awaited) == std::string::npos) {
    char buffer[256];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, report.reader);
    if (got > 0) {
      report.seen.append(buffer, got);
      continue;
    }
    if (std::ferror(report.reader) != 0) {
      throw CaseFailure("the report could not be read back");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw CaseFailure("no slow warning came");
    }
    // At the end of what was written so far: wait for more. A seek to where the stream stands
    // forgets the end it met (the Windows C runtime keeps it below the stream too).
    if (std::fseek(report.reader, 0, SEEK_CUR) != 0) {
      throw CaseFailure("the report could not be read back");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The report's file, written by the runner through `out` and read back by the case through
// `reader`, in a temporary folder of its own.
struct ReportFile {
  ReportFile()
      : dir(TempDir::create()),
        out(open_file_stream(join_path(dir.path(), "report"), "wb")),
        reader(open_file_stream(join_path(dir.path(), "report"), "rb")) {}

  TempDir dir;
  OwnedFile out;
  OwnedFile reader;
};

TEST_F(CaseRunnerTest, ACaseRunningLongIsReportedOnceAsSlow) {
  struct Case {
    const char* format;
    std::string_view line;
  };
  const Case cases[] = {
      {"--format=pretty", "test slow_case has been running for over 60 seconds\n"},
      {"--format=json", R"({"type":"test","event":"slow","name":"slow_case"})"
                        "\n"},
  };
  // A quick case first, on the one thread: the slow one starts once the watch has settled on
  // a case that is gone, and must be watched all the same.
  const CaseDescriptor table[] = {make_case("quick_case", [] {}),
                                  make_case("slow_case", wait_for_slow_warning)};
  for (const Case& c : cases) {
    const ReportFile file;
    ASSERT_TRUE(file.out && file.reader);
    SlowReport report{file.reader.get(), c.line, {}};
    g_slow_report = &report;
    const std::string_view args[] = {c.format, "--test-threads", "1"};
    const int status = run_cases("suite_bin", args, table, file.out.get(),
                                 RunTuning{.slow_after = std::chrono::milliseconds(0)});
    g_slow_report = nullptr;
    EXPECT_EQ(status, kExitSuccess) << c.format << "\n" << report.seen;
    // Once per case, however long it keeps running after the warning.
    const std::size_t first = report.seen.find(c.line);
    EXPECT_NE(first, std::string::npos) << report.seen;
    EXPECT_EQ(report.seen.find(c.line, first + 1), std::string::npos) << report.seen;
  }
}

#ifndef _WIN32
// POSIX alone can stop a process (SIGSTOP) and continue it.

// Stops the whole process, as Ctrl-Z would, for 3 s (a background shell continues it), and
// then, as a case whose tool ended meanwhile, takes a moment to see it before it returns.
void stopped_while_running() {
  const std::string continuer =
      "(sleep 3; kill -CONT " + std::to_string(::getpid()) + ") >/dev/null 2>&1 &";
  if (std::system(continuer.c_str()) != 0) {
    throw CaseFailure("could not start the shell that continues the process");
  }
  ::kill(::getpid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// A stop longer than the slow limit wakes the watch late; a case that is over by the time the
// process runs again is no slow case.
TEST_F(CaseRunnerTest, AStoppedProcessDoesNotCallACaseThatEndedSlow) {
  const CaseDescriptor table[] = {make_case("stopped_case", stopped_while_running)};
  const RunOutput output =
      run({"--test-threads", "1"}, table, RunTuning{.slow_after = std::chrono::seconds(1)});
  EXPECT_EQ(output.status, kExitSuccess) << output.text;
  EXPECT_THAT(output.text, testing::Not(HasSubstr("running for over 60 seconds"))) << output.text;
}
#endif

constexpr std::string_view kHeldLine =
    "test slow_case has been running for over 60 seconds: its tool has exited, but a process the "
    "tool started still holds the tool's output open (--hook-timeout ends it)\n";

// The tool exits, and what it left behind keeps its output open, before the case is slow.
void held_before_slow() {
  CaseContext::current()->note_output_held();
  wait_for_slow_warning();
}

// The case is slow first; its tool exits later and leaves its output held.
void held_after_slow() {
  wait_for_slow_warning();
  g_slow_report.load()->awaited = kHeldLine;
  CaseContext::current()->note_output_held();
  // Said once, however often the backend says it.
  CaseContext::current()->note_output_held();
  wait_for_slow_warning();
}

// A case that waits for a process holding its tool's output would otherwise wait in silence
// after one plain warning: the warning says so, also when the case was slow already.
TEST_F(CaseRunnerTest, ASlowCaseWhoseToolsOutputIsHeldAfterItExitedSaysSo) {
  constexpr std::string_view kPlainLine = "test slow_case has been running for over 60 seconds\n";
  struct Case {
    const char* label;
    void (*body)();
    std::chrono::milliseconds slow_after;
    std::string_view first_awaited;
    bool plain_line;
  };
  const Case cases[] = {
      {"held before slow", held_before_slow, std::chrono::seconds(2), kHeldLine, false},
      {"held after slow", held_after_slow, std::chrono::milliseconds(0), kPlainLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CaseDescriptor table[] = {make_case("slow_case", c.body)};
    const ReportFile file;
    ASSERT_TRUE(file.out && file.reader);
    SlowReport report{file.reader.get(), c.first_awaited, {}};
    g_slow_report = &report;
    const std::string_view args[] = {"--test-threads", "1"};
    const int status =
        run_cases("suite_bin", args, table, file.out.get(), RunTuning{.slow_after = c.slow_after});
    g_slow_report = nullptr;
    EXPECT_EQ(status, kExitSuccess) << report.seen;
    const std::size_t held = report.seen.find(kHeldLine);
    ASSERT_NE(held, std::string::npos) << report.seen;
    EXPECT_EQ(report.seen.find(kHeldLine, held + 1), std::string::npos) << report.seen;
    const std::size_t plain = report.seen.find(kPlainLine);
    EXPECT_EQ(plain != std::string::npos, c.plain_line) << report.seen;
    if (c.plain_line) {
      EXPECT_LT(plain, held) << report.seen;
    }
  }
}

#ifndef _WIN32
// The interrupts below are the POSIX signals, sent to the process itself, and the report's reader
// that went away is a socket's; Windows' console events and pipes are tested from outside
// (selftest/e2e) and in the backend's own tests.

std::atomic<int> g_interrupt_signal{0};
std::atomic<int> g_after_interrupt_calls{0};

// Signals the whole process, as a user's Ctrl-C would, and then waits on a child that only the
// interrupt can end.
void interrupt_while_running() {
  if (run_control() == nullptr) {
    throw CaseFailure("no run control reachable from the case");
  }
  ::kill(::getpid(), g_interrupt_signal.load());
  static_cast<void>(run_captured(Command{.program = "/bin/sh",
                                         .args = {"-c", "exec sleep 30"},
                                         .env = {},
                                         .stdin_payload = {},
                                         .time_limit = {},
                                         .program_is_launcher = false,
                                         .control = run_control()}));
}
void count_after_interrupt() {
  ++g_after_interrupt_calls;
}

bool signal_blocked(int signal) {
  sigset_t mask;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && ::sigismember(&mask, signal) == 1;
}

TEST_F(CaseRunnerTest, AnInterruptEndsTheRunningCaseAndStartsNoOther) {
  const CaseDescriptor table[] = {
      make_case("a_interrupted", interrupt_while_running),
      make_case("b_not_started", count_after_interrupt),
  };
  struct Case {
    int signal;
    const char* format;
    std::string expected;
  };
  const Case cases[] = {
      {SIGINT, "--format=pretty",
       "running 2 tests\ntest a_interrupted ... interrupted\n"
       "interrupted by SIGINT while running a_interrupted\n"},
      {SIGTERM, "--format=pretty",
       "running 2 tests\ntest a_interrupted ... interrupted\n"
       "interrupted by SIGTERM while running a_interrupted\n"},
      {SIGHUP, "--format=json",
       R"({"type":"suite","event":"started","test_count":2}
{"type":"test","event":"started","name":"a_interrupted"}
{"type":"test","event":"interrupted","name":"a_interrupted"}
{"type":"suite","event":"interrupted","signal":"SIGHUP","running":["a_interrupted"]}
)"},
  };
  for (const Case& c : cases) {
    g_interrupt_signal = c.signal;
    g_after_interrupt_calls = 0;
    const OwnedFile out(std::tmpfile());
    ASSERT_TRUE(out);
    const std::string_view args[] = {"--test-threads=1", c.format};
    const int status =
        run_cases("suite_bin", args, table, out.get(), RunTuning{.reraise_interrupt = false});
    EXPECT_EQ(status, kExitFailure);
    EXPECT_EQ(read_all(out.get()), c.expected);
    EXPECT_EQ(g_after_interrupt_calls, 0);
    // The runner gives the thread its signal mask back.
    EXPECT_FALSE(signal_blocked(c.signal));
  }
  EXPECT_EQ(CaseContext::current(), nullptr);
}

// Signals the whole process and passes once the run has taken the interrupt: nothing was cut
// short, yet the run was stopped.
void interrupt_and_pass() {
  RunControl* control = run_control();
  if (control == nullptr) {
    throw CaseFailure("no run control reachable from the case");
  }
  ::kill(::getpid(), SIGINT);
  for (int i = 0; i < 1000 && !control->interrupted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An interrupt that cut no case short (it came after the last verdict) still shows in the JUnit
// report, which would otherwise count a clean run of what ended.
TEST_F(CaseRunnerTest, AnInterruptAfterTheLastVerdictStillFailsTheJunitReport) {
  const CaseDescriptor table[] = {make_case("a_interrupts", interrupt_and_pass)};
  const OwnedFile out(std::tmpfile());
  ASSERT_TRUE(out);
  const std::string_view args[] = {"--test-threads=1", "--format=junit", "--repeat=2"};
  const int status =
      run_cases("suite_bin", args, table, out.get(), RunTuning{.reraise_interrupt = false});
  EXPECT_EQ(status, kExitFailure);
  const std::string text = read_all(out.get());
  EXPECT_NE(text.find("tests=\"2\" failures=\"0\" errors=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("<error message=\"interrupted by SIGINT; the run was stopped\" "
                      "type=\"interrupted\"/>"),
            std::string::npos)
      << text;
  EXPECT_FALSE(signal_blocked(SIGINT));
}

// Two cases and one lock between them, as the suite's scenarios have: the first holds the lock
// and interrupts the run only once the second is waiting for it.
std::mutex g_case_lock;
std::atomic<bool> g_holder_has_lock{false};
std::atomic<bool> g_waiter_waiting{false};
std::atomic<int> g_waiter_ran{0};

// Waits, with a safety bound, for a flag that another case's thread sets.
void await(const std::atomic<bool>& flag) {
  for (int i = 0; i < 60'000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!flag.load()) {
    throw CaseFailure("the other case never got there");
  }
}

void hold_the_lock_and_interrupt() {
  const std::lock_guard lock(g_case_lock);
  g_holder_has_lock = true;
  await(g_waiter_waiting);
  interrupt_while_running();
}

void wait_for_the_lock() {
  await(g_holder_has_lock);
  CaseContext::Waiting waiting(CaseContext::current());
  g_waiter_waiting = true;
  const std::lock_guard lock(g_case_lock);
  if (!waiting.finish()) {
    throw CaseFailure("interrupted while waiting");
  }
  ++g_waiter_ran;
}

TEST_F(CaseRunnerTest, ACaseThatOnlyWaitedWasNotRunningWhenInterrupted) {
  const CaseDescriptor table[] = {
      make_case("a_holds_the_lock", hold_the_lock_and_interrupt),
      make_case("b_waits_for_it", wait_for_the_lock),
  };
  g_interrupt_signal = SIGINT;
  const OwnedFile out(std::tmpfile());
  ASSERT_TRUE(out);
  const std::string_view args[] = {"--test-threads=2"};
  const int status =
      run_cases("suite_bin", args, table, out.get(), RunTuning{.reraise_interrupt = false});
  EXPECT_EQ(status, kExitFailure);
  const std::string text = read_all(out.get());
  // Both ended because of the interrupt, but only the holder was running; the waiter never
  // went past the lock.
  EXPECT_THAT(text, HasSubstr("test a_holds_the_lock ... interrupted\n"));
  EXPECT_THAT(text, HasSubstr("test b_waits_for_it ... interrupted\n"));
  EXPECT_THAT(text, testing::EndsWith("\ninterrupted by SIGINT while running a_holds_the_lock\n"));
  EXPECT_THAT(text, testing::Not(HasSubstr("while running b_waits_for_it")));
  EXPECT_EQ(g_waiter_ran, 0);
}

TEST_F(CaseRunnerTest, AReportWhoseReaderHasGoneEndsTheRun) {
  // A socket, not a pipe: only the failed write can tell that the reader has gone.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FileDescriptor reader(fds[0]);
  const OwnedFile out(::fdopen(fds[1], "w"));
  ASSERT_TRUE(out);
  reader.close();
  const CaseDescriptor table[] = {make_case("alpha", alpha_body),
                                  make_case("alpha_beta", alpha_beta_body)};
  const std::string_view args[] = {"--test-threads=1"};
  // Without our handling, the first write would end this test program by SIGPIPE.
  const int status =
      run_cases("suite_bin", args, table, out.get(), RunTuning{.reraise_interrupt = false});
  EXPECT_EQ(status, kExitFailure);
  EXPECT_EQ(g_calls[kAlphaBeta], 0) << "a case started after the report broke";
  EXPECT_FALSE(posix::signal_ignored(SIGPIPE)) << "SIGPIPE's default action was not given back";
}
#endif

std::optional<std::chrono::milliseconds> g_seen_limit;

void record_hook_limit() {
  g_seen_limit = run_control()->tool_time_limit;
}

TEST_F(CaseRunnerTest, TheHookTimeoutReachesTheCases) {
  const CaseDescriptor table[] = {make_case("records", record_hook_limit)};
  EXPECT_EQ(run({"--hook-timeout", "7"}, table).status, kExitSuccess);
  EXPECT_EQ(g_seen_limit, std::chrono::milliseconds(7000));
  EXPECT_EQ(run({}, table).status, kExitSuccess);
  EXPECT_EQ(g_seen_limit, std::nullopt);
}

OutsideHomeMode g_seen_mode = OutsideHomeMode::kOff;

// What run_hook does for a run whose tool wrote outside its home: watched unless the mode is
// off, and in fail mode a failure left for the runner.
void reach_outside_home() {
  g_seen_mode = run_control()->outside_home;
  if (g_seen_mode == OutsideHomeMode::kOff) {
    return;
  }
  OutsideHome reached;
  reached.add({"/u/.bashrc", "/u/.bashrc", kAccessWrite, 4242, "yurn"});
  CaseContext::current()->note_outside_home(reached);
  if (g_seen_mode == OutsideHomeMode::kFail) {
    CaseContext::current()->set_outside_home_failure("reached /u/.bashrc");
  }
}

void reach_outside_home_and_fail_a_check() {
  reach_outside_home();
  throw CaseFailure("its own check");
}

// The mode reaches the cases as the time limit does; it is asked about before any case runs,
// and a run that cannot watch stops at once with the run's error. A case that passed its
// checks fails for what its tool reached; one that failed a check keeps its message; both list
// what was reached.
TEST_F(CaseRunnerTest, OutsideHomeReachesTheCasesAndFailsOnlyThoseThatPassed) {
  const CaseDescriptor table[] = {make_case("a_reaches", reach_outside_home),
                                  make_case("b_fails", reach_outside_home_and_fail_a_check)};
  const RunOutput off = run({"--test-threads=1", "a_"}, table);
  EXPECT_EQ(off.status, kExitSuccess) << off.text;
  EXPECT_EQ(g_seen_mode, OutsideHomeMode::kOff);

  const RunOutput failing = run({"--outside-home", "fail", "--test-threads=1"}, table);
  EXPECT_EQ(failing.status, kExitFailure) << failing.text;
  if (const std::optional<std::string> reason = outside_home_watch_unavailable()) {
    EXPECT_EQ(failing.text, "") << "a case ran unwatched";
    return;
  }
  EXPECT_EQ(g_seen_mode, OutsideHomeMode::kFail);
  EXPECT_THAT(failing.text, HasSubstr("---- a_reaches ----\nreached /u/.bashrc\n"));
  EXPECT_THAT(failing.text, HasSubstr("---- b_fails ----\nits own check\n"));
  EXPECT_THAT(failing.text, HasSubstr("test b_fails ... FAILED\ntest b_fails: the tool reached "
                                      "outside its home:\n    write /u/.bashrc (pid 4242 yurn)\n"));
}

TEST_F(CaseRunnerTest, RepeatRunsEveryRoundAndFailsIfAnyRoundFails) {
  const RunOutput output = run({"--repeat", "3", "--test-threads=1", "a_", "b_"}, kMixedTable);
  EXPECT_EQ(output.status, kExitFailure);
  EXPECT_EQ(g_calls[kPass], 3);
  EXPECT_EQ(g_calls[kCaseFailure], 3);
  std::size_t summaries = 0;
  for (std::size_t at = output.text.find("test result: FAILED. 1 passed; 1 failed;");
       at != std::string::npos; at = output.text.find("test result: FAILED", at + 1)) {
    ++summaries;
  }
  EXPECT_EQ(summaries, 3u) << output.text;
}

// Bodies that leave notes for a rerun the way the suite's fixtures do, and record whether the
// run asked them to keep their files.
std::atomic<bool> g_saw_keep_home{false};
void leave_notes(std::string_view rerun) {
  CaseContext* context = CaseContext::current();
  if (context == nullptr) {
    throw std::runtime_error("no case context");
  }
  g_saw_keep_home = context->keep_home();
  context->set_rerun(std::string(rerun));
  context->set_kept_home("/kept/" + std::string(rerun));
}
void notes_then_pass() {
  leave_notes("passing");
}
void notes_then_fail() {
  leave_notes("failing");
  throw CaseFailure("failed");
}

TEST_F(CaseRunnerTest, OnlyAFailedCaseReportsItsRerunNotes) {
  const CaseDescriptor table[] = {make_case("a_notes_then_passes", notes_then_pass),
                                  make_case("b_notes_then_fails", notes_then_fail)};
  const RunOutput output = run({"--format=json", "--test-threads=1", "--keep-home"}, table);
  EXPECT_EQ(output.status, kExitFailure);
  EXPECT_TRUE(g_saw_keep_home);
  EXPECT_THAT(output.text, HasSubstr(R"({"type":"test","name":"a_notes_then_passes","event":"ok"})"
                                     "\n"));
  EXPECT_THAT(output.text,
              HasSubstr(R"({"type":"test","name":"b_notes_then_fails","event":"failed",)"
                        R"("rerun":"failing","kept_home":"/kept/failing","message":"failed"})"
                        "\n"));
  EXPECT_EQ(run({"--test-threads=1", "b_"}, table).status, kExitFailure);
  EXPECT_FALSE(g_saw_keep_home) << "without --keep-home, cases are not asked to keep their homes";
}

void leaves_a_directory() {
  CaseContext::current()->note_left_behind("/tmp/home", "remove directory /tmp/home/x: denied");
  CaseContext::current()->note_left_behind("/tmp/other", "a later one is not kept");
}
void leaves_a_directory_then_fails() {
  leaves_a_directory();
  throw CaseFailure("failed");
}
void runs_out_of_memory() {
  throw std::bad_alloc();
}

// A directory a case could not remove is never dropped in silence; a case that ran out of
// memory says so in words rather than with a bare "std::bad_alloc".
TEST_F(CaseRunnerTest, WhatACaseCouldNotDoIsSaid) {
  const CaseDescriptor table[] = {make_case("a_leaves_a_directory", leaves_a_directory),
                                  make_case("b_leaves_and_fails", leaves_a_directory_then_fails),
                                  make_case("c_out_of_memory", runs_out_of_memory)};
  const RunOutput output = run({"--format=json", "--test-threads=1"}, table);
  EXPECT_EQ(output.status, kExitFailure);
  EXPECT_THAT(output.text,
              HasSubstr(R"({"type":"test","name":"a_leaves_a_directory","event":"failed",)"
                        R"("message":"unexpected error: remove directory /tmp/home/x: denied"})"
                        "\n"));
  EXPECT_THAT(output.text,
              HasSubstr(R"({"type":"test","name":"b_leaves_and_fails","event":"failed",)"
                        R"x("left_behind":"/tmp/home (remove directory /tmp/home/x: denied)",)x"
                        R"("message":"failed"})"
                        "\n"));
  EXPECT_THAT(output.text,
              HasSubstr(R"({"type":"test","name":"c_out_of_memory","event":"failed","message":)"
                        R"("the case failed, but its failure message could not be built: out of )"
                        R"x(memory (std::bad_alloc)"})x"
                        "\n"));
}

TEST_F(CaseRunnerTest, VersionPrintsTheNameAndVersionAndRunsNothing) {
  const RunOutput output = run({"--version"}, kMixedTable);
  EXPECT_EQ(output.status, kExitSuccess);
  EXPECT_THAT(output.text, testing::StartsWith("auto_pick_integration "));
  EXPECT_THAT(output.text, testing::EndsWith("\n"));
  EXPECT_EQ(g_calls[kPass], 0);
}

}  // namespace
}  // namespace platform
