#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"

namespace platform {
namespace {

using namespace std::literals;

// Starting a process under wine takes 100 to 300 ms: each test below starts few.

// The test program beside this one (child_process_windows_test_child.cpp).
std::string test_child() {
  return join_path(parent_path(current_executable_path()), "child_process_windows_test_child.exe");
}

Command program_only(const std::string& program) {
  Command command;
  command.program = program;
  return command;
}

Command child_command(std::vector<std::string> args) {
  Command command;
  command.program = test_child();
  command.args = std::move(args);
  return command;
}

// NUL-separated words, as the test program writes them.
std::vector<std::string> words(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    out.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return out;
}

TEST(ExitStatusWindows, DescribesCodesInDecimalAndCrashesByName) {
  const struct {
    std::int64_t code;
    ExitStatus::Kind kind;
    std::string text;
  } rows[] = {
      {0, ExitStatus::Kind::kExited, "exit status: 0"},
      {1, ExitStatus::Kind::kExited, "exit status: 1"},
      // What the C runtime's abort() exits with.
      {3, ExitStatus::Kind::kExited, "exit status: 3"},
      {0x7FFFFFFF, ExitStatus::Kind::kExited, "exit status: 2147483647"},
      {0xC0000005, ExitStatus::Kind::kTerminated,
       "exit status: 3221225477 (0xC0000005, STATUS_ACCESS_VIOLATION)"},
      {0xC00000FD, ExitStatus::Kind::kTerminated,
       "exit status: 3221225725 (0xC00000FD, STATUS_STACK_OVERFLOW)"},
      {0xC0000374, ExitStatus::Kind::kTerminated,
       "exit status: 3221226356 (0xC0000374, STATUS_HEAP_CORRUPTION)"},
      {0xC000001D, ExitStatus::Kind::kTerminated,
       "exit status: 3221225501 (0xC000001D, STATUS_ILLEGAL_INSTRUCTION)"},
      {0xC0000094, ExitStatus::Kind::kTerminated,
       "exit status: 3221225620 (0xC0000094, STATUS_INTEGER_DIVIDE_BY_ZERO)"},
      {0xC000008E, ExitStatus::Kind::kTerminated,
       "exit status: 3221225614 (0xC000008E, STATUS_FLOAT_DIVIDE_BY_ZERO)"},
      {0xC000013A, ExitStatus::Kind::kTerminated,
       "exit status: 3221225786 (0xC000013A, STATUS_CONTROL_C_EXIT)"},
      {0xC0000409, ExitStatus::Kind::kTerminated,
       "exit status: 3221226505 (0xC0000409, STATUS_STACK_BUFFER_OVERRUN, fail-fast)"},
      {0x80000003, ExitStatus::Kind::kTerminated,
       "exit status: 2147483651 (0x80000003, STATUS_BREAKPOINT)"},
      // A code of that range without a name of ours still shows in hexadecimal.
      {0xE06D7363, ExitStatus::Kind::kTerminated, "exit status: 3765269347 (0xE06D7363)"},
      {0xFFFFFFFF, ExitStatus::Kind::kTerminated, "exit status: 4294967295 (0xFFFFFFFF)"},
  };
  for (const auto& row : rows) {
    ExitStatus status;
    status.kind = row.kind;
    status.code = row.code;
    EXPECT_EQ(status.describe(), row.text);
  }
}

TEST(RunCapturedWindows, TheChildGetsEachArgumentAsGiven) {
  // A program path with a space, and no ".exe": it is started as given.
  const TempDir dir = TempDir::create();
  const std::string folder = join_path(dir.path(), "with space");
  create_directory(folder);
  const std::string program = join_path(folder, "child");
  write_file(program, read_file(test_child()));
  std::vector<std::string> args = {
      "args",       "",
      "plain",      "two words",
      "\ttab",      R"(say "hi")",
      R"(C:\dir\)", R"(C:\my dir\)",
      R"(a\"b)",    R"(a\\"b)",
      "\\\\",       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
  };
  Command command;
  command.program = program;
  // As the C runtime splits them, and as process_arguments gives them to a narrow main.
  for (const char* mode : {"args", "process-args"}) {
    SCOPED_TRACE(mode);
    args.front() = mode;
    command.args = args;
    const CapturedOutput captured = run_captured(command);
    ASSERT_TRUE(captured.status.success()) << captured.status.describe();
    EXPECT_EQ(words(captured.out.view()), std::vector<std::string>(args.begin() + 1, args.end()));
  }
}

// Owns variables of this process for one test, set with Win32 in spellings of our choice.
class ParentVariables {
 public:
  explicit ParentVariables(std::vector<std::wstring> names) : names_(std::move(names)) {}
  ParentVariables(const ParentVariables&) = delete;
  ParentVariables& operator=(const ParentVariables&) = delete;
  ~ParentVariables() {
    for (const std::wstring& name : names_) {
      static_cast<void>(::SetEnvironmentVariableW(name.c_str(), nullptr));
    }
  }

 private:
  std::vector<std::wstring> names_;
};

TEST(RunCapturedWindows, ChangesReachTheChildWhateverTheCase) {
  const ParentVariables variables(
      {L"Apick_Child_Removed", L"apick_child_set", L"APICK_CHILD_KEPT"});
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Apick_Child_Removed", L"parent's"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"apick_child_set", L"parent's"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APICK_CHILD_KEPT", L"caf\x00E9"));
  Command command =
      child_command({"env", "APICK_CHILD_REMOVED", "APICK_CHILD_SET", "APICK_CHILD_KEPT"});
  command.remove_env("APICK_CHILD_REMOVED").set_env("APICK_CHILD_SET", "ours");
  const CapturedOutput captured = run_captured(command);
  ASSERT_TRUE(captured.status.success()) << captured.status.describe();
  EXPECT_EQ(words(captured.out.view()),
            (std::vector<std::string>{"APICK_CHILD_KEPT=caf\xC3\xA9", "APICK_CHILD_SET=ours"}));
}

TEST(RunCapturedWindows, OnlyTheThreeStreamsAreInherited) {
  // An inheritable pipe that the child would write to, had it inherited the end.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  const windows::UniqueHandle reader(read_end);
  const windows::UniqueHandle writer(write_end);
  const CapturedOutput captured = run_captured(
      child_command({"write-to", std::to_string(reinterpret_cast<std::uintptr_t>(write_end))}));
  DWORD available = 0;
  ASSERT_TRUE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr))
      << ::GetLastError();
  EXPECT_EQ(available, 0u) << "the child wrote to a handle it should not have had";
  // It could not write: the value named nothing of its own, or not a pipe of ours.
  EXPECT_FALSE(captured.status.success());
}

TEST(RunCapturedWindows, ACrashComesBackAsTheExceptionCode) {
  // An exception that nothing handles ends the child at once, without an error report that
  // would wait for someone to close it.
  const CapturedOutput crash = run_captured(child_command({"raise", "0xC0000005"}));
  EXPECT_EQ(crash.status.kind, ExitStatus::Kind::kTerminated);
  EXPECT_EQ(crash.status.describe(),
            "exit status: 3221225477 (0xC0000005, STATUS_ACCESS_VIOLATION)");
}

// A console program that the child starts without handing it handles (a shim, or cmd.exe
// running a batch file) writes into our pipes, whether this process has a console or not: the
// child always gets a hidden console of its own, which that program shares.
TEST(RunCapturedWindows, AConsoleProgramTheChildStartsWritesIntoThePipesWithOrWithoutOurConsole) {
  static_cast<void>(::FreeConsole());
  const CapturedOutput detached = run_captured(child_command({"console-child"}));
  EXPECT_TRUE(detached.status.success()) << detached.status.describe();
  EXPECT_EQ(words(detached.out.view()), std::vector<std::string>{"hello"}) << "without a console";
  if (!::AllocConsole()) {
    GTEST_SKIP() << "no console to be had here (error " << ::GetLastError()
                 << "): only the run without one was tested";
  }
  const CapturedOutput attached = run_captured(child_command({"console-child"}));
  static_cast<void>(::FreeConsole());
  EXPECT_TRUE(attached.status.success()) << attached.status.describe();
  EXPECT_EQ(words(attached.out.view()), std::vector<std::string>{"hello"}) << "with a console";
}

// The process id in `path`, once something has written it there; 0 when nothing has in time.
DWORD wait_for_pid(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    try {
      return static_cast<DWORD>(std::stoul(read_file(path)));
    } catch (const Error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return 0;
}

// A suite that is killed in the middle of a run leaves no tool behind: the job's last handle
// closes with it, and the job ends what is in it. The middle process here stands for the suite:
// it runs the sleeper through run_captured, inside a job of its own that sits in ours.
TEST(RunCapturedWindows, AKilledRunnerLeavesNoChildBehind) {
  const TempDir dir = TempDir::create();
  auto middle = std::async(std::launch::async, [&dir] {
    return run_captured(child_command({"nest", dir.path()}));
  });
  const DWORD middle_pid = wait_for_pid(join_path(dir.path(), "nest.pid"));
  const DWORD sleeper_pid = wait_for_pid(join_path(dir.path(), "sleeper.pid"));
  ASSERT_NE(middle_pid, 0u);
  ASSERT_NE(sleeper_pid, 0u) << "the sleeper did not start";
  const windows::UniqueHandle sleeper(::OpenProcess(SYNCHRONIZE, FALSE, sleeper_pid));
  ASSERT_TRUE(sleeper.valid()) << ::GetLastError();
  {
    const windows::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, middle_pid));
    ASSERT_TRUE(process.valid()) << ::GetLastError();
    ASSERT_TRUE(::TerminateProcess(process.get(), 9));
  }
  EXPECT_EQ(middle.get().status.code, 9);
  EXPECT_EQ(::WaitForSingleObject(sleeper.get(), 30'000), WAIT_OBJECT_0)
      << "the sleeper outlived the process that started it";
}

TEST(RunCapturedWindows, AProgramThatCannotStartIsNamedWithTheSystemsReason) {
  const TempDir dir = TempDir::create();
  const std::string missing = join_path(dir.path(), "missing.exe");
  try {
    static_cast<void>(run_captured(program_only(missing)));
    FAIL() << "started";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kNotFound) << error.what();
    EXPECT_EQ(error.path(), missing);
    EXPECT_EQ(error.os_code(), ERROR_FILE_NOT_FOUND) << error.what();
    EXPECT_FALSE(error.reason().empty());
  }
  // A folder, even one named like a program, is said to be one.
  const std::string folder = join_path(dir.path(), "folder.exe");
  create_directory(folder);
  try {
    static_cast<void>(run_captured(program_only(folder)));
    FAIL() << "started";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
    EXPECT_EQ(error.path(), folder);
    EXPECT_EQ(error.reason(), "is a directory, not a regular file") << error.what();
  }
  const std::string text = join_path(dir.path(), "script.cmd.txt");
  write_file(text, "echo hi\r\n");
  try {
    static_cast<void>(run_captured(program_only(text)));
    FAIL() << "started";
  } catch (const Error& error) {
    EXPECT_EQ(error.path(), text);
    EXPECT_EQ(error.os_code(), ERROR_BAD_EXE_FORMAT) << error.what();
    EXPECT_NE(error.reason().find("not a program that Windows can run"), std::string::npos)
        << error.what();
    EXPECT_EQ(error.reason().find("%1"), std::string::npos) << error.what();
  }
}

// cmd.exe, which CreateProcessW hands a batch file to, would expand %PATH% in the path below and
// run something else; the name's case and the trailing dots and spaces that Windows drops do
// not get one past.
TEST(RunCapturedWindows, ABatchFileIsRefusedSayingHowToRunItAnyway) {
  const TempDir dir = TempDir::create();
  const std::string names[] = {"t%PATH%.bat", "tool.CMD", "tool.Bat", "tool.bat. .", "tool.cmd "};
  for (const std::string& name : names) {
    const std::string path = join_path(dir.path(), name);
    if (name == names[0]) {
      write_file(path, "@echo started\r\n");
    }
    try {
      static_cast<void>(run_captured(program_only(path)));
      ADD_FAILURE() << "started " << path;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
      EXPECT_EQ(error.path(), path);
      EXPECT_NE(error.reason().find("cmd.exe, which would read its path and arguments again"),
                std::string::npos)
          << error.what();
      EXPECT_NE(error.reason().find("BUILD_TARGET_RUNNER=\"cmd.exe /d /c\""), std::string::npos)
          << error.what();
    }
  }
  // Nor do spellings that the system makes into tool.bat before starting it ("." and ".."
  // resolved, '/' as '\\', trailing dots and spaces dropped), the file being there.
  const std::string batch = join_path(dir.path(), "tool.bat");
  write_file(batch, "@echo started\r\n");
  std::string forward = dir.path();
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::string spellings[] = {
      dir.path() + "\\.\\tool.bat\\.",
      batch + "/.",
      batch + "\\x\\..",
      batch + " .\\.",
      forward + "/tool.bat/.",
      dir.path() + "\\x\\..\\TOOL.BAT\\.",
  };
  for (const std::string& path : spellings) {
    try {
      static_cast<void>(run_captured(program_only(path)));
      ADD_FAILURE() << "started " << path;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << path << ": " << error.what();
      EXPECT_EQ(error.path(), path);
      EXPECT_NE(error.reason().find("cmd.exe, which would read its path and arguments again"),
                std::string::npos)
          << error.what();
    }
  }
  // Only the extension counts: a program whose folder or name merely holds ".bat" starts.
  const std::string folder = join_path(dir.path(), "x.bat");
  create_directory(folder);
  const std::string copy = join_path(folder, "tool.bat.exe");
  ASSERT_NE(::CopyFileW(windows::to_utf16(test_child(), "copy").c_str(),
                        windows::to_utf16(copy, "copy").c_str(), TRUE),
            0)
      << ::GetLastError();
  Command command = program_only(copy);
  command.args = {"exit", "0"};
  EXPECT_TRUE(run_captured(std::move(command)).status.success());
}

}  // namespace
}  // namespace platform
