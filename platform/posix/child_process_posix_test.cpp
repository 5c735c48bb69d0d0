#include "platform/posix/child_process_posix.hpp"
#include "platform/posix/spawn_posix.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"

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

// Each way of starting a child, set for one test and put back afterwards.
class EachStartMethod : public testing::TestWithParam<StartMethod> {
 protected:
  void SetUp() override { set_start_method(GetParam()); }
  void TearDown() override { set_start_method(StartMethod::kAuto); }
};

Command sh(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// The start of an ELF executable for aarch64: enough for the kernel to see the machine.
std::string aarch64_elf_head() {
  std::string head(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  head.append(9, '\0');
  head += std::string("\x02\0\xb7\0", 4);  // executable, machine 183
  head.append(44, '\0');
  return head;
}

// A failed start is an error, never the outcome of a tool; a tool that exits 127 on its own (as
// glibc's spawn child does when its exec fails) is that tool's outcome.
TEST_P(EachStartMethod, TellsAFailedStartFromTheToolsOwnExit) {
  const TempDir dir = TempDir::create();
  const std::string crlf = dir.path() + "/crlf";
  write_file(crlf, "#!/bin/sh\r\necho hi\r\n");
  const std::string foreign = dir.path() + "/foreign";
  write_file(foreign, aarch64_elf_head());
  const std::string plain_file = dir.path() + "/not-executable";
  write_file(plain_file, "echo hi\n");
  const std::string no_shebang = dir.path() + "/no-shebang";
  write_file(no_shebang, "echo hi\n");
  const std::string empty = dir.path() + "/empty";
  write_file(empty, "");
  for (const std::string& path : {crlf, foreign, no_shebang, empty}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << errno;
  }
  struct Case {
    const char* label;
    std::string program;
    std::string what;  // empty: the command starts
    bool as_target_runner = false;
  };
  const Case cases[] = {
      {"missing", dir.path() + "/missing",
       "start " + dir.path() + "/missing: not found: No such file or directory (os error 2)"},
      {"no execute permission", plain_file,
       "start " + plain_file + ": permission denied: Permission denied (os error 13)"},
      {"missing interpreter", crlf,
       "start " + crlf +
           ": not found: its interpreter \"/bin/sh\\r\" (named on its \"#!\" line) was not "
           "found (os error 2)"},
      {"built for another machine", foreign,
       "start " + foreign +
           ": other error: Exec format error; the file is an ELF program for aarch64, which this "
           "system cannot start by itself; BUILD_TARGET_RUNNER names a launcher to start it "
           "with, for example \"qemu-aarch64 -L /usr/aarch64-linux-gnu\" (os error 8)"},
      {"launcher built for another machine", foreign,
       "start " + foreign +
           ": other error: Exec format error; the launcher that BUILD_TARGET_RUNNER names cannot "
           "be started: the file is an ELF program for aarch64, which this system cannot start "
           "by itself; BUILD_TARGET_RUNNER must name a launcher that runs on this system; the "
           "program built for the target goes in its BUILD_EXE_ variable (os error 8)",
       true},
      // A shell would run these with /bin/sh; exec does not, and no launcher would either.
      {"script without a #! line", no_shebang,
       "start " + no_shebang +
           ": other error: Exec format error; the file has no \"#!\" line naming its "
           "interpreter (a shell would run it with /bin/sh, but the suite starts programs, not "
           "shell scripts); make its first line \"#!/bin/sh\", or point the suite at the built "
           "program instead (os error 8)"},
      {"empty file", empty,
       "start " + empty +
           ": other error: Exec format error; the file is empty, not a program "
           "(os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Command command;
    command.program = c.program;
    command.program_is_target_runner = c.as_target_runner;
    try {
      const CapturedOutput captured = run_captured(command);
      if (c.program == foreign) {
        // Where binfmt_misc hands aarch64 programs to an emulator, the kernel starts it.
        GTEST_SKIP() << "this system starts aarch64 programs: " << captured.status.describe();
      }
      ADD_FAILURE() << "started: " << captured.status.describe();
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), c.what);
    }
  }
  const CapturedOutput own_127 = run_captured(sh("echo ran; exit 127"));
  EXPECT_EQ(own_127.status.describe(), "exit status: 127");
  EXPECT_EQ(own_127.out.view(), "ran\n");
}

// A tool that opens the terminal must not be stopped for reading it (SIGTTIN) and hang the run:
// it starts in a session of its own, leading its process group, with no controlling terminal,
// like a fresh process in every other way.
TEST_P(EachStartMethod, ChildStartsInASessionOfItsOwnWithoutATerminal) {
  const CapturedOutput captured =
      run_captured(sh("exec cat /proc/self/stat /proc/self/status; ls /proc/self/fd"));
  ASSERT_TRUE(captured.status.success()) << captured.err.view();
  const std::string out(captured.out.view());
  // After the command name in parentheses: state, parent, process group, session, terminal.
  std::istringstream fields(out.substr(0, out.find('\n')));
  long pid = 0;
  fields >> pid;
  std::istringstream rest(out.substr(out.find(')') + 2));
  std::string state;
  long parent = 0;
  long group = 0;
  long session = 0;
  long terminal = -1;
  rest >> state >> parent >> group >> session >> terminal;
  EXPECT_EQ(group, pid) << out;
  EXPECT_EQ(session, pid) << out;
  EXPECT_EQ(terminal, 0) << out;
  EXPECT_NE(out.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << out;

  const CapturedOutput tty = run_captured(sh("read line </dev/tty"));
  EXPECT_FALSE(tty.status.success());
  EXPECT_NE(tty.err.view().find("/dev/tty"), std::string_view::npos) << tty.err.view();
}

INSTANTIATE_TEST_SUITE_P(, EachStartMethod,
                         testing::Values(StartMethod::kAuto, StartMethod::kSpawn,
                                         StartMethod::kForkWithErrorPipe),
                         [](const testing::TestParamInfo<StartMethod>& param_info) {
                           switch (param_info.param) {
                             case StartMethod::kAuto:
                               return "Auto";
                             case StartMethod::kSpawn:
                               return "Spawn";
                             default:
                               return "ForkWithErrorPipe";
                           }
                         });

}  // namespace
}  // namespace platform::posix
