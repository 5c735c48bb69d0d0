#include "platform/posix/child_process_posix.hpp"
#include "platform/posix/spawn_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/posix/file_descriptor.hpp"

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
    command.program_is_launcher = c.as_target_runner;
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

// run_captured on POSIX: what only this system has (signals, process groups, "#!" lines,
// descriptors), and rows whose child is a shell script. The contract that holds on every system
// is tested in core/child_process_test.cpp.
namespace platform {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether a run ends what its child left running outside the child's process group too.
#if defined(APICK_LINUX_FAST_PATHS)
constexpr bool kEndsWhatLeftTheGroup = true;
#else
constexpr bool kEndsWhatLeftTheGroup = false;
#endif

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

std::string text(const ByteBuffer& bytes) {
  return std::string(bytes.view());
}

// Bytes that differ from one position to the next, so that a lost or repeated block shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return bytes;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return parts;
}

// Sets or removes a variable of this process for one test and puts it back afterwards. Used
// only while no other thread runs.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(get_env(name_)) {
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    try {
      apply(saved_);
    } catch (const Error& error) {
      ADD_FAILURE() << error.what();
    }
  }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      set_env(name_, *value);
    } else {
      remove_env(name_);
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

TEST(RunCaptured, PassesArgumentsInOrder) {
  Command command = shell("printf '[%s]' \"$0\" \"$@\"");
  command.args.insert(command.args.end(), {"name", "a b", "", "c"});
  const CapturedOutput captured = run_captured(std::move(command));
  EXPECT_EQ(text(captured.out), "[name][a b][][c]");
}

TEST(RunCaptured, ReportsTheSignalThatEndedTheChild) {
  const CapturedOutput captured = run_captured(shell("printf before; kill -9 $$"));
  EXPECT_EQ(captured.status.kind, ExitStatus::Kind::kTerminated);
  EXPECT_EQ(captured.status.code, SIGKILL);
  EXPECT_FALSE(captured.status.core_dumped);
  EXPECT_EQ(captured.status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(text(captured.out), "before");
}

TEST(RunCaptured, ChildEnvironmentIsOursWithTheChangesApplied) {
  const ScopedEnv untouched("APICK_CP_UNTOUCHED", "kept value");
  const ScopedEnv removed("APICK_CP_REMOVED", "must vanish");
  const ScopedEnv overridden("APICK_CP_OVERRIDDEN", "old");
  const ScopedEnv set_late("APICK_CP_SET_LATE", std::nullopt);
  const ScopedEnv removed_late("APICK_CP_REMOVED_LATE", "from parent");
  const ScopedEnv added("APICK_CP_ADDED", std::nullopt);

  // /proc/PID/environ holds the block the shell was started with, duplicates included.
  Command command = shell("cat /proc/$$/environ");
  command.set_env("APICK_CP_OVERRIDDEN", "new")
      .remove_env("APICK_CP_REMOVED")
      .remove_env("APICK_CP_SET_LATE")
      .set_env("APICK_CP_SET_LATE", "wins")
      .set_env("APICK_CP_REMOVED_LATE", "loses")
      .remove_env("APICK_CP_REMOVED_LATE")
      .set_env("APICK_CP_ADDED", "with spaces = and more");
  const std::vector<std::string> expected = apply_env_changes(environment_snapshot(), command.env);

  const CapturedOutput captured = run_captured(std::move(command));
  ASSERT_TRUE(captured.status.success()) << captured.status.describe() << text(captured.err);
  const std::vector<std::string> entries = split(captured.out.view(), '\0');

  std::map<std::string, std::vector<std::string>> by_name;
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    by_name[entry.substr(0, equals)].push_back(entry.substr(equals + 1));
  }
  using Values = std::vector<std::string>;
  EXPECT_EQ(by_name["APICK_CP_UNTOUCHED"], Values{"kept value"});
  EXPECT_EQ(by_name.count("APICK_CP_REMOVED"), 0u);
  EXPECT_EQ(by_name["APICK_CP_OVERRIDDEN"], Values{"new"});
  EXPECT_EQ(by_name["APICK_CP_SET_LATE"], Values{"wins"});
  EXPECT_EQ(by_name.count("APICK_CP_REMOVED_LATE"), 0u);
  EXPECT_EQ(by_name["APICK_CP_ADDED"], Values{"with spaces = and more"});
  // Nothing else is added, dropped or reordered.
  EXPECT_EQ(entries, expected);
}

TEST(RunCaptured, CapturesEachStreamWholeBelowAndPastWhatOneLoopServes) {
  // Small outputs are read between the case's other work, large ones by threads of their own,
  // switched to part way; each must come back whole, with its well-formed prefix counted. The
  // fill is 'o' on standard output and 'e' on standard error, and a stray byte may end it.
  struct Case {
    const char* description;
    std::string script;
    std::size_t out_fill;
    std::size_t out_size;
    std::size_t err_fill;
    std::size_t err_size;
  };
  const auto fill = [](std::size_t size, char c, const char* to) {
    return "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' " + c + to + "; ";
  };
  const Case cases[] = {
      {"just below a mebibyte on standard output", fill(kMiB - 1, 'o', "") + "printf '\\377'",
       kMiB - 1, kMiB, 0, 0},
      {"standard output closed early, standard error past a mebibyte",
       "exec >&-; " + fill(kMiB + 1, 'e', " >&2") + "printf '\\377' >&2", 0, 0, kMiB + 1, kMiB + 2},
      {"both large", fill(3 * kMiB, 'o', "") + fill(3 * kMiB, 'e', " >&2"), 3 * kMiB, 3 * kMiB,
       3 * kMiB, 3 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const CapturedOutput captured = run_captured(shell(c.script));
    ASSERT_TRUE(captured.status.success()) << captured.status.describe();
    const std::string_view out = captured.out.view();
    const std::string_view err = captured.err.view();
    ASSERT_EQ(out.size(), c.out_size);
    ASSERT_EQ(err.size(), c.err_size);
    EXPECT_EQ(out.substr(0, c.out_fill).find_first_not_of('o'), std::string_view::npos);
    EXPECT_EQ(err.substr(0, c.err_fill).find_first_not_of('e'), std::string_view::npos);
    EXPECT_EQ(captured.out_valid_utf8, c.out_fill);
    EXPECT_EQ(captured.err_valid_utf8, c.err_fill);
  }
}

TEST(RunCaptured, ServicesAllThreeStreamsAtOnce) {
  // The child fills both output pipes many times over before it reads a byte of its input.
  constexpr std::size_t kOutputSize = 16 * kMiB;
  Command command = shell(
      "head -c 16777216 /dev/zero | tr '\\0' o; "
      "head -c 16777216 /dev/zero | tr '\\0' e >&2; "
      "cat");
  const std::string payload = pattern(kMiB);
  command.stdin_payload = payload;

  const CapturedOutput captured = run_captured(std::move(command));
  ASSERT_TRUE(captured.status.success()) << captured.status.describe();
  const std::string_view out = captured.out.view();
  const std::string_view err = captured.err.view();
  ASSERT_EQ(out.size(), kOutputSize + payload.size());
  EXPECT_EQ(out.substr(0, kOutputSize).find_first_not_of('o'), std::string_view::npos);
  EXPECT_TRUE(out.substr(kOutputSize) == payload);
  ASSERT_EQ(err.size(), kOutputSize);
  EXPECT_EQ(err.find_first_not_of('e'), std::string_view::npos);
}

// Where the system lets a spawn close every other descriptor (Linux's closefrom, macOS's spawn
// flag), the child gets only its three streams, whoever opened the rest. Elsewhere only those
// that other code left inheritable may follow them: never one of ours.
TEST(RunCaptured, ChildStartsWithOnlyTheStandardDescriptors) {
  const FileDescriptor inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid()) << errno;
  ASSERT_EQ(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC, 0);

  // ls runs as the shell's child and lists the shell's descriptors, not its own.
  const CapturedOutput captured = run_captured(shell("ls /proc/$$/fd"));
  ASSERT_TRUE(captured.status.success()) << text(captured.err);
#if defined(APICK_LINUX_FAST_PATHS) || defined(__APPLE__)
  EXPECT_EQ(text(captured.out), "0\n1\n2\n");
#else
  std::set<int> listed;
  std::istringstream words(text(captured.out));
  for (int fd = 0; words >> fd;) {
    listed.insert(fd);
  }
  EXPECT_THAT(listed, ::testing::IsSupersetOf({0, 1, 2})) << text(captured.out);
  for (const int fd : listed) {
    if (fd > STDERR_FILENO) {
      // Ours are closed by now; anything else still open here is someone else's.
      const int flags = ::fcntl(fd, F_GETFD);
      EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) == 0)
          << "descriptor " << fd << " reached the child but is not an inheritable one of ours";
    }
  }
#endif
}

// Blocks and ignores signals in this thread and process for one test.
class ScopedSignalState {
 public:
  explicit ScopedSignalState(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
      sigaddset(&set, signal);
    }
    EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &saved_mask_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : signals) {
      struct sigaction saved {};
      EXPECT_EQ(::sigaction(signal, &ignore, &saved), 0);
      saved_actions_.emplace_back(signal, saved);
    }
  }
  ScopedSignalState(const ScopedSignalState&) = delete;
  ScopedSignalState& operator=(const ScopedSignalState&) = delete;
  ~ScopedSignalState() {
    for (const auto& [signal, action] : saved_actions_) {
      EXPECT_EQ(::sigaction(signal, &action, nullptr), 0);
    }
    EXPECT_EQ(::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr), 0);
  }

 private:
  sigset_t saved_mask_;
  std::vector<std::pair<int, struct sigaction>> saved_actions_;
};

// The hexadecimal signal set on the line "{field}:\t..." of /proc/PID/status.
std::uint64_t signal_set(std::string_view status, std::string_view field) {
  const std::string key = "\n" + std::string(field) + ":\t";
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) {
    ADD_FAILURE() << "no " << field << " in " << status;
    return ~std::uint64_t{0};
  }
  return std::stoull(std::string(status.substr(at + key.size(), 16)), nullptr, 16);
}

TEST(RunCaptured, ChildStartsWithDefaultSignalState) {
  const ScopedSignalState blocked_and_ignored({SIGINT, SIGHUP, SIGTERM});

  // The shell must not fork here: while it waits for a child of its own, it blocks every
  // signal, and reading its status then would show that instead of what it started with.
  const CapturedOutput captured = run_captured(shell("exec cat /proc/self/status"));
  ASSERT_TRUE(captured.status.success()) << text(captured.err);
  const std::string status = "\n" + text(captured.out);
  EXPECT_EQ(signal_set(status, "SigBlk"), 0u);
  // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored, out of our
  // reach; every standard signal must be back to its default.
  constexpr std::uint64_t kStandardSignals = 0x7fffffff;
  EXPECT_EQ(signal_set(status, "SigIgn") & kStandardSignals, 0u);
}

TEST(RunCaptured, ChildLeadsItsOwnProcessGroup) {
  const CapturedOutput captured = run_captured(shell("echo $$; cat /proc/$$/stat"));
  ASSERT_TRUE(captured.status.success()) << text(captured.err);
  const std::string out = text(captured.out);
  const std::size_t line_end = out.find('\n');
  ASSERT_NE(line_end, std::string::npos) << out;
  const long pid = std::stol(out.substr(0, line_end));

  // After the command name in parentheses: state, parent, process group.
  const std::vector<std::string> fields = split(out.substr(out.rfind(')') + 2), ' ');
  ASSERT_GE(fields.size(), 3u) << out;
  const long group = std::stol(fields[2]);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST(RunCaptured, RejectsCommandsThatCannotStart) {
  struct Case {
    const char* description;
    Command command;
    ErrorKind kind;
    int os_code;
  };
  Command with_nul_arg = shell("true");
  with_nul_arg.args.push_back(std::string("a\0b", 3));
  Command with_bad_name = shell("true");
  with_bad_name.set_env("A=B", "c");
  const Case cases[] = {
      {"missing program", shell("true"), ErrorKind::kNotFound, ENOENT},
      {"directory as program", shell("true"), ErrorKind::kPermissionDenied, EACCES},
      // posix_spawnp would find /bin/sh on PATH; a bare name must stay a relative path.
      {"bare name, not searched on PATH", shell("true"), ErrorKind::kNotFound, ENOENT},
      {"NUL in an argument", std::move(with_nul_arg), ErrorKind::kInvalidInput, 0},
      {"'=' in a variable name", std::move(with_bad_name), ErrorKind::kInvalidInput, 0},
  };
  const char* programs[] = {"/nonexistent-apick/no-such-program", "/", "sh", "/bin/sh", "/bin/sh"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.description);
    Command command = c.command;
    command.program = programs[i];
    try {
      run_captured(std::move(command));
      ADD_FAILURE() << "started";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_EQ(error.os_code(), c.os_code) << error.what();
      EXPECT_EQ(error.path(), programs[i]);
      EXPECT_THAT(error.what(), HasSubstr(std::string("start ") + programs[i] + ": "));
    }
  }
}

// A copy of /bin/true whose loader path names one that does not exist, as a binary built for
// another system has; empty when /bin/true names no loader we know.
std::string with_missing_loader(std::string binary) {
  for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    const std::size_t at = binary.find(loader);
    if (at != std::string::npos) {
      binary[at + std::string_view(loader).size() - 1] = 'X';
      return binary;
    }
  }
  return {};
}

TEST(RunCaptured, AProgramThatExistsButCannotFindItsInterpreterSaysSo) {
  const std::string dir = testing::TempDir() + "apick_interp_" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string loaderless = with_missing_loader(read_file("/bin/true"));
  ASSERT_FALSE(loaderless.empty()) << "no known loader path in /bin/true";
  struct Case {
    std::string name;
    std::string content;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"crlf", "#!/bin/sh\r\necho hi\r\n",
       "its interpreter \"/bin/sh\\r\" (named on its \"#!\" line) was not found"},
      {"spaced", "#! /nonexistent-apick/interp -x\n",
       "its interpreter \"/nonexistent-apick/interp\" (named on its \"#!\" line) was not found"},
      {"foreign", loaderless,
       "the file exists, but the interpreter or loader it names was not found"},
  };
  // The kernel ends a "#!" line's interpreter at the first blank, so a folder with one cannot
  // be named there; the row is then left out, and the test says so.
  const bool nameable = dir.find_first_of(" \t\n") == std::string::npos;
  if (nameable) {
    cases.push_back({"via-foreign", "#!" + dir + "/foreign\n",
                     "its interpreter \"" + dir +
                         "/foreign\" exists, but what that needs to run was not found"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    write_file(path, c.content);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    Command command;
    command.program = path;
    try {
      static_cast<void>(run_captured(std::move(command)));
      ADD_FAILURE() << "started";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kNotFound);
      EXPECT_EQ(std::string(error.what()),
                "start " + path + ": not found: " + c.reason + " (os error 2)");
    }
  }
  EXPECT_TRUE(remove_tree(dir));
  if (!nameable) {
    GTEST_SKIP() << "the via-foreign row did not run: its \"#!\" line would name " << dir
                 << "/foreign, whose blank the kernel takes for the end of the interpreter (set "
                    "TMPDIR to a folder without one to run it)";
  }
}

// Safety bound for events that should come within moments; never a measure of speed.
constexpr int kSafetyMillis = 60'000;

// A FIFO that children write their process ids to, one per line. Held open for writing as well,
// so that reading never sees end of input while no child has it open.
class PidChannel {
 public:
  explicit PidChannel(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      throw Error::from_errno(errno, "mkfifo", path_);
    }
    fd_ = FileDescriptor(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd_.valid()) {
      throw Error::from_errno(errno, "open", path_);
    }
  }
  ~PidChannel() { ::unlink(path_.c_str()); }

  const std::string& path() const { return path_; }

  // The next process id written, or 0 when none came within the safety bound.
  pid_t next() {
    while (pending_.find('\n') == std::string::npos) {
      pollfd ready = {fd_.get(), POLLIN, 0};
      char buffer[64];
      if (::poll(&ready, 1, kSafetyMillis) <= 0) {
        return 0;
      }
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) {
        return 0;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = pending_.find('\n');
    const pid_t pid = static_cast<pid_t>(std::stol(pending_.substr(0, end)));
    pending_.erase(0, end + 1);
    return pid;
  }

 private:
  std::string path_;
  FileDescriptor fd_;
  std::string pending_;
};

std::string fifo_path(const char* name) {
  return testing::TempDir() + "apick_" + name + "_" + std::to_string(::getpid());
}

bool process_exists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// What the child leaves running when it exits is ended before the run returns, and said: on
// Linux wherever it went, counted and named; elsewhere only what stayed in its process group.
TEST(RunCaptured, EndsWhatTheChildLeftRunningAndSaysSo) {
  const TempDir dir = TempDir::create();
  // As the shells below write it: TMPDIR may hold spaces or quotes.
  const std::string pid_file = shell_quote(dir.path() + "/pid");
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  struct Row {
    const char* description;
    std::string script;
    bool left_the_group;
  };
  const Row rows[] = {
      {"in its process group", "sleep 30" + quiet + " & echo $! > " + pid_file, false},
      // Says its pid only once it has left the group, which a group kill would reach before.
      {"in a session of its own",
       "setsid sh -c " + shell_quote("echo $$ > " + pid_file + "; exec sleep 30") + quiet + " &",
       true},
      {"forked twice, a session between",
       "(setsid sh -c " + shell_quote("sleep 30 & echo $! > " + pid_file) + quiet + " &)", true},
  };
  for (const Row& row : rows) {
    // The child exits only once the pid is written.
    const CapturedOutput captured =
        run_captured(shell("rm -f " + pid_file + "; " + row.script + "\nwhile [ ! -s " + pid_file +
                           " ]; do sleep 0.05; done"));
    EXPECT_TRUE(captured.status.success()) << row.description;
    pid_t pid = 0;
    std::istringstream(read_file(dir.path() + "/pid")) >> pid;
    ASSERT_GT(pid, 0) << row.description;
    if (row.left_the_group && !kEndsWhatLeftTheGroup) {
      EXPECT_TRUE(process_exists(pid)) << row.description;
      static_cast<void>(::kill(pid, SIGKILL));
      continue;
    }
    EXPECT_FALSE(process_exists(pid)) << row.description;
    if (kEndsWhatLeftTheGroup) {
      // The shell between may not have ended yet, and is then ended too; a shell may not have
      // become sleep yet.
      EXPECT_GE(captured.left_running.count, 1u) << row.description;
      EXPECT_THAT(captured.left_running.commands, testing::Contains(HasSubstr("sleep 30")))
          << row.description;
    } else {
      EXPECT_TRUE(captured.left_running.any()) << row.description;
    }
  }
  // A child that leaves nothing gets nothing said.
  EXPECT_FALSE(run_captured(shell("exit 0")).left_running.any());
}

// What only POSIX has: a process that left the child's process group, which the time limit's
// signals miss. The time limit's rows for every system are in core/child_process_test.cpp.
TEST(RunCapturedTimeLimit, EndsTheRunAtTheLimitWhenAProcessOutsideTheGroupHoldsTheOutput) {
  PidChannel stray(fifo_path("stray"));
  struct Case {
    const char* description;
    std::string script;
    std::chrono::milliseconds limit;
    bool times_out;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // Left its process group, so killing the group misses it; it keeps the output open long
      // after the tool itself has exited.
      {"grandchild holds the output past the tool's exit",
       "setsid sh -c " +
           shell_quote("echo $$ > " + shell_quote(stray.path()) + "; echo before; exec sleep 30") +
           " &",
       std::chrono::seconds(1), true, "before\n", ""},
  };
  for (const Case& c : cases) {
    Command command = shell(c.script);
    command.time_limit = c.limit;
    if (!c.times_out) {
      const CapturedOutput captured = run_captured(std::move(command));
      EXPECT_TRUE(captured.status.success()) << c.description;
      EXPECT_EQ(text(captured.out), c.out) << c.description;
      continue;
    }
    try {
      static_cast<void>(run_captured(std::move(command)));
      ADD_FAILURE() << c.description << ": no time-out";
    } catch (const TimedOut& timed_out) {
      EXPECT_EQ(timed_out.kind(), ErrorKind::kTimedOut) << c.description;
      EXPECT_EQ(timed_out.reason(), "timed out after 1s") << c.description;
      EXPECT_EQ(timed_out.limit(), c.limit) << c.description;
      EXPECT_EQ(text(timed_out.out()), c.out) << c.description;
      EXPECT_EQ(text(timed_out.err()), c.err) << c.description;
    }
  }
  const pid_t grandchild = stray.next();
  ASSERT_GT(grandchild, 0);
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: once the tool is gone, the run ends what it left, wherever that went.
  EXPECT_FALSE(process_exists(grandchild));
#else
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
#endif
}

TEST(RunCapturedInterrupt, RunControlEndsARegisteredChild) {
  PidChannel pids(fifo_path("pids"));
  struct Case {
    const char* description;
    std::string script;
    // The reported process left the group, so only its output is cut off, not the process.
    bool survives;
  };
  const std::string report = "echo $$ > " + shell_quote(pids.path()) + "; ";
  const Case cases[] = {
      {"ends on SIGTERM", report + "exec sleep 30", false},
      // Ignores SIGTERM, so only the SIGKILL after the grace ends it.
      {"ignores SIGTERM", "trap '' TERM; " + report + "sleep 30; echo never", false},
      // Linux: ended too, once the child is gone, as what the child left running.
      {"grandchild in another session holds the output",
       "setsid sh -c " + shell_quote(report + "exec sleep 30") + " & exec sleep 30",
       !kEndsWhatLeftTheGroup},
  };
  for (const Case& c : cases) {
    RunControl control;
    auto run = std::async(std::launch::async, [&control, &c] {
      Command command = shell(c.script);
      command.control = &control;
      static_cast<void>(run_captured(std::move(command)));
    });
    const pid_t pid = pids.next();
    ASSERT_GT(pid, 0) << c.description;
    control.interrupt(Interrupt::request(SIGINT));
    try {
      run.get();
      ADD_FAILURE() << c.description << ": returned normally";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInterrupted) << c.description;
      EXPECT_EQ(error.reason(), "interrupted by SIGINT") << c.description;
    }
    EXPECT_EQ(process_exists(pid), c.survives) << c.description;
    if (c.survives) {
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
    }
  }
}

}  // namespace
}  // namespace platform
