#include "platform/posix/child_process_posix.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace platform::posix {
namespace {

TEST(ExitStatus, DescribesExitCodesAndSignals) {
  struct Case {
    ExitStatus status;
    const char* expected;
  };
  using Kind = ExitStatus::Kind;
  const Case cases[] = {
      {{Kind::kExited, 0, false}, "exit status: 0"},
      {{Kind::kExited, 3, false}, "exit status: 3"},
      {{Kind::kExited, 255, false}, "exit status: 255"},
      {{Kind::kTerminated, SIGKILL, false}, "signal: 9 (SIGKILL)"},
      {{Kind::kTerminated, SIGTERM, false}, "signal: 15 (SIGTERM)"},
      {{Kind::kTerminated, SIGPIPE, false}, "signal: 13 (SIGPIPE)"},
      {{Kind::kTerminated, SIGINT, false}, "signal: 2 (SIGINT)"},
      {{Kind::kTerminated, SIGHUP, false}, "signal: 1 (SIGHUP)"},
      {{Kind::kTerminated, SIGABRT, true}, "signal: 6 (SIGABRT) (core dumped)"},
      {{Kind::kTerminated, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)"},
      {{Kind::kTerminated, 77, false}, "signal: 77"},
      {{Kind::kTerminated, 77, true}, "signal: 77 (core dumped)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.describe(), c.expected);
  }
}

TEST(ExitStatus, DecodesWaitStatusWords) {
  struct Case {
    int status;
    ExitStatus::Kind kind;
    std::int64_t code;
    bool core_dumped;
    bool success;
  };
  using Kind = ExitStatus::Kind;
  const Case cases[] = {
      {W_EXITCODE(0, 0), Kind::kExited, 0, false, true},
      {W_EXITCODE(1, 0), Kind::kExited, 1, false, false},
      {W_EXITCODE(255, 0), Kind::kExited, 255, false, false},
      {W_EXITCODE(0, SIGKILL), Kind::kTerminated, SIGKILL, false, false},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, Kind::kTerminated, SIGSEGV, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const ExitStatus status = exit_status_from_wait(c.status);
    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.core_dumped, c.core_dumped);
    EXPECT_EQ(status.success(), c.success);
  }
}

}  // namespace
}  // namespace platform::posix
