// The contract of run_captured, the same on every system: each row runs the small program
// child_process_test_child built beside this test. What only one system has (signals, "#!"
// lines, descriptors; consoles, job objects) is tested in that backend's own test file; a check
// here that only one system can make is marked so.
#include "platform/core/child_process.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <cerrno>
#endif

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/interrupt.hpp"
#include "platform/core/run_control.hpp"

namespace platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

Command child(std::vector<std::string> args) {
  Command command;
  command.program = join_path(parent_path(current_executable_path()),
#if defined(_WIN32)
                              "child_process_test_child.exe"
#else
                              "child_process_test_child"
#endif
  );
  command.args = std::move(args);
  return command;
}

// What the child's flood writes at position i.
char pattern_byte(std::size_t i) {
  return static_cast<char>((i * 131 + i / 251) & 0xff);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = pattern_byte(i);
  }
  return bytes;
}

TEST(RunCapturedContract, ChildReceivesExactlyThePayloadThenEndOfInput) {
  struct Case {
    const char* description;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"no payload", std::nullopt},
      {"empty payload", std::string()},
      {"NUL and invalid UTF-8, no final line break",
       std::string("line one\n\0line two\xff\xfe\r\nend", 24)},
      // Larger than a pipe holds both ways, so that feeding and reading must go on together.
      {"larger than a pipe holds", pattern(3 * kMiB + 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Command command = child({"echo"});
    command.stdin_payload = c.payload;
    const CapturedOutput captured = run_captured(std::move(command));
    EXPECT_TRUE(captured.status.success()) << captured.status.describe();
    EXPECT_TRUE(captured.out.view() == c.payload.value_or("")) << captured.out.size() << " bytes";
    EXPECT_EQ(captured.err.view(), "");
  }
}

TEST(RunCapturedContract, ReportsTheExitCodeWithTheStreamsCapturedApart) {
  struct Case {
    const char* out;
    const char* err;
    const char* code;
    std::int64_t expected_code;
  };
  const Case cases[] = {
      {"to out", "to err", "3", 3},
      {"", "", "0", 0},
      {"two words", "", "255", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const CapturedOutput captured = run_captured(child({"write", c.out, c.err, c.code}));
    EXPECT_EQ(captured.status.kind, ExitStatus::Kind::kExited);
    EXPECT_EQ(captured.status.code, c.expected_code);
    EXPECT_EQ(captured.status.success(), c.expected_code == 0);
    EXPECT_EQ(captured.status.describe(), "exit status: " + std::to_string(c.expected_code));
    EXPECT_EQ(captured.out.view(), c.out);
    EXPECT_EQ(captured.err.view(), c.err);
    EXPECT_EQ(captured.out_valid_utf8, captured.out.size());
  }
}

TEST(RunCapturedContract, AChildThatExitsWithoutReadingItsInputStillYieldsAnOutcome) {
#if !defined(_WIN32)
  // POSIX only: under an ignored SIGPIPE a faulty writer would survive, and the test would prove
  // nothing.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
#endif
  struct Case {
    std::vector<std::string> args;
    const char* out;
    std::int64_t code;
  };
  const Case cases[] = {
      {{"ignore-input"}, "", 0},
      {{"ignore-input", "4"}, "", 4},
      {{"read-one"}, "read-one", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Command command = child(c.args);
    command.stdin_payload = pattern(8 * kMiB);
    const CapturedOutput captured = run_captured(std::move(command));
    EXPECT_EQ(captured.status.kind, ExitStatus::Kind::kExited);
    EXPECT_EQ(captured.status.code, c.code) << captured.status.describe();
    EXPECT_EQ(captured.out.view(), c.out);
#if !defined(_WIN32)
    // POSIX only: the write that met the gone reader may be made on this thread: its SIGPIPE
    // must neither stay blocked here nor be left pending, to strike once the caller unblocks it.
    sigset_t blocked;
    sigset_t pending;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&blocked, SIGPIPE), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
#endif
  }
}

TEST(RunCapturedContract, CapturesBothOutputsWholeWhenTheyFloodTogether) {
  struct Case {
    std::size_t out;
    std::size_t err;
  };
  // Small ones, and ones far past what a pipe holds and what one loop serves beside the others.
  const Case cases[] = {{1000, 10}, {50 * kMiB, 3 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const CapturedOutput captured =
        run_captured(child({"flood", std::to_string(c.out), std::to_string(c.err)}));
    ASSERT_TRUE(captured.status.success()) << captured.status.describe();
    ASSERT_EQ(captured.out.size(), c.out);
    ASSERT_EQ(captured.err.size(), c.err);
    EXPECT_TRUE(captured.out.view() == pattern(c.out));
    EXPECT_TRUE(captured.err.view() == pattern(c.err));
    // The pattern's second byte is no UTF-8.
    EXPECT_EQ(captured.out_valid_utf8, 1u);
  }
}

TEST(RunCapturedContract, EndsTheRunAtTheTimeLimitWithWhatWasCaptured) {
  struct Case {
    const char* description;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    bool times_out;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"finishes within the limit", {"write", "done\n", "", "0"}, 30s, false, "done\n", ""},
      {"outlives the limit", {"sleep", "60000"}, 1500ms, true, "sleeping\n", ""},
      {"outlives the limit after writing to both",
       {"write-sleep", "before\n", "partial\n", "60000"},
       1s,
       true,
       "before\n",
       "partial\n"},
      // Past what the case's own thread reads on POSIX: the limit must end the threads' reading
      // too.
      {"floods the output, then outlives the limit",
       {"flood-sleep", std::to_string(2 * kMiB), "60000"},
       1s,
       true,
       pattern(2 * kMiB),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Command command = child(c.args);
    command.time_limit = c.limit;
    const auto started = std::chrono::steady_clock::now();
    if (!c.times_out) {
      const CapturedOutput captured = run_captured(std::move(command));
      EXPECT_TRUE(captured.status.success()) << captured.status.describe();
      EXPECT_EQ(captured.out.view(), c.out);
      continue;
    }
    try {
      static_cast<void>(run_captured(std::move(command)));
      ADD_FAILURE() << "no time-out";
    } catch (const TimedOut& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kTimedOut);
      EXPECT_EQ(error.reason(), c.limit == 1s ? "timed out after 1s" : "timed out after 1500ms");
      EXPECT_EQ(error.limit(), c.limit);
      EXPECT_TRUE(error.out().view() == c.out) << error.out().size() << " bytes";
      EXPECT_EQ(error.err().view(), c.err);
    }
    // Well before the child's own minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

// Whether the process `pid` is still there (not ended, or ended and not yet gone).
bool process_runs(unsigned long pid) {
#if defined(_WIN32)
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    return false;
  }
  const DWORD waited = ::WaitForSingleObject(process, 30'000);
  ::CloseHandle(process);
  return waited != WAIT_OBJECT_0;
#else
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
#endif
}

// What a run tells whoever waits for it about its child's output.
class HeldOutputRecorder final : public OutputHeldSink {
 public:
  void note_output_held() noexcept override { ++told_; }
  int told() const noexcept { return told_; }

 private:
  int told_ = 0;
};

// A child that exits while a process it started keeps its output open is waited for (here until
// the limit): the case runner is told, once, so that its slow-case line can say what it waits
// for, and the time limit ends that process too, with what was written coming back with the
// time-out; a child whose output ends with it holds nothing.
TEST(RunCapturedContract, TellsTheRunnerWhenTheOutputIsHeldAfterTheChildExited) {
  struct Case {
    const char* description;
    std::vector<std::string> args;
    int told;
  };
  const Case cases[] = {
      {"output ends with the child", {"write", "done\n", "", "0"}, 0},
      {"a process it started holds the output", {"hold-output", "60000"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    HeldOutputRecorder recorder;
    Command command = child(c.args);
    command.time_limit = 4s;
    command.output_held = &recorder;
    const auto started = std::chrono::steady_clock::now();
    try {
      EXPECT_TRUE(run_captured(std::move(command)).status.success());
    } catch (const TimedOut& error) {
      EXPECT_EQ(c.told, 1) << "timed out";
      EXPECT_EQ(error.reason(), "timed out after 4s");
      // The held one's own "sleeping" line and its id, in either order.
      std::string out(error.out().view());
      const std::size_t sleeping = out.find("sleeping\n");
      ASSERT_NE(sleeping, std::string::npos) << out;
      out.erase(sleeping, 9);
      EXPECT_FALSE(process_runs(std::stoul(out))) << "the process holding the output still runs";
    }
    // Well before the held one's own minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(recorder.told(), c.told);
  }
}

// Both ways a run's interrupt ends a child: with the grace, and at once, as a second request
// does while the first one's cleanup has yet to mark the run. Either way the child's end is the
// run's interrupt, never a failure of the child's own.
TEST(RunCapturedContract, AnInterruptOfTheRunEndsItsChild) {
  struct Case {
    const char* description;
    void (*interrupt)(RunControl&);
  };
  const Case cases[] = {
      {"interrupt",
       [](RunControl& control) { control.interrupt(Interrupt::report_reader_gone()); }},
      {"kill_all", [](RunControl& control) { control.kill_all(Interrupt::report_reader_gone()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RunControl control;
    // Time enough for the child to start, under wine on a loaded machine too. Should it not have
    // started by then, it never starts, and the error is the same.
    auto interrupter = std::async(std::launch::async, [&control, &c] {
      std::this_thread::sleep_for(2s);
      c.interrupt(control);
    });
    const auto started = std::chrono::steady_clock::now();
    Command command = child({"sleep", "60000"});
    command.control = &control;
    try {
      static_cast<void>(run_captured(std::move(command)));
      ADD_FAILURE() << "not interrupted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInterrupted);
      EXPECT_EQ(error.reason(), "interrupted by " + Interrupt::report_reader_gone().name());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

TEST(RunCapturedContract, AnInterruptedRunStartsNothing) {
  const std::string marker =
      join_path(testing::TempDir(),
                "apick_not_started_" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  RunControl control;
  control.interrupt(Interrupt::report_reader_gone());
  Command command = child({"create", marker});
  command.control = &control;
  try {
    static_cast<void>(run_captured(std::move(command)));
    ADD_FAILURE() << "returned normally";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInterrupted);
    EXPECT_EQ(error.reason(), "interrupted by " + Interrupt::report_reader_gone().name());
  }
  EXPECT_EQ(file_kind(marker), FileKind::kMissing);
}

TEST(RunCapturedContract, RefusesACommandThatWouldNotReachTheChildAsGiven) {
  struct Case {
    const char* description;
    Command command;
    const char* reason;
  };
  Command nul_in_program = child({"write", "", "", "0"});
  nul_in_program.program += std::string("\0x", 2);
  Command nul_in_argument = child({"write", "", "", "0"});
  nul_in_argument.args.push_back(std::string("a\0b", 3));
  Command bad_name = child({"write", "", "", "0"});
  bad_name.set_env("A=B", "c");
  Command empty_name = child({"write", "", "", "0"});
  empty_name.set_env("", "c");
  Command nul_in_value = child({"write", "", "", "0"});
  nul_in_value.set_env("APICK_VALUE", std::string("a\0b", 3));
  const Case cases[] = {
      {"NUL in the program path", nul_in_program, "the program path contains a NUL byte"},
      {"NUL in an argument", nul_in_argument, "an argument contains a NUL byte"},
      {"'=' in a variable name", bad_name, "environment variable name \"A=B\" is empty"},
      {"empty variable name", empty_name, "environment variable name \"\" is empty"},
      {"NUL in a value", nul_in_value,
       "the value of environment variable APICK_VALUE contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    try {
      static_cast<void>(run_captured(c.command));
      ADD_FAILURE() << "started";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
      EXPECT_EQ(error.operation(), "start");
      EXPECT_THAT(error.reason(), HasSubstr(c.reason));
    }
  }
}

}  // namespace
}  // namespace platform
