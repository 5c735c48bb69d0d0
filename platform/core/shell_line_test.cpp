#include "platform/core/shell_line.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"

namespace platform {
namespace {

using namespace std::string_literals;

#if !defined(_WIN32)
// POSIX only: these rows give the line to /bin/sh, which Windows has not; the line's text is
// checked on every system by the tables below.

// The line is only right if a shell, given it, starts the program exactly as the command
// would. So each row's line is run with sh against a fake tool that records what it got: its
// arguments, the variables of interest, its standard input and its working directory.
class ShellLineRun : public testing::Test {
 protected:
  void SetUp() override {
    // A folder and a program name that need quoting, with an '=' that env would take for an
    // assignment.
    tool_dir_ = dir_.path() + "/it's a=b";
    create_directory(tool_dir_);
    tool_ = tool_dir_ + "/fake tool";
    write_file(tool_,
               "#!/bin/sh\n"
               "cd \"$(dirname \"$0\")\" && {\n"
               "  pwd -P >seen_cwd_of_parent\n"
               "  for arg in \"$@\"; do printf '%s\\000' \"$arg\"; done >seen_args\n"
               "  for name in SET_PLAIN SET_ODD REMOVED KEPT; do\n"
               "    eval \"value=\\${$name-unset}\"\n"
               "    printf '%s=%s\\000' \"$name\" \"$value\"\n"
               "  done >seen_env\n"
               "  cat >seen_stdin\n"
               "}\n");
    if (::chmod(tool_.c_str(), 0755) != 0) {
      FAIL() << "chmod " << tool_;
    }
    work_dir_ = dir_.path() + "/work dir";
    create_directory(work_dir_);
  }

  // Runs `line` with sh from the test's own folder, with REMOVED and KEPT set for it.
  void run_line(const std::string& line) {
    Command shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", line};
    shell.set_env("REMOVED", "was set").set_env("KEPT", "as it was");
    const CapturedOutput captured = run_captured(std::move(shell));
    ASSERT_TRUE(captured.status.success())
        << captured.status.describe() << "\n"
        << std::string(captured.err.view()) << "\nline: " << line;
  }

  std::string seen(const std::string& what) { return read_file(tool_dir_ + "/seen_" + what); }

  TempDir dir_ = TempDir::create();
  std::string tool_dir_;
  std::string tool_;
  std::string work_dir_;
};

std::string nul_joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += word;
    text += '\0';
  }
  return text;
}

TEST_F(ShellLineRun, ToolSeesWhatTheCommandWouldGiveIt) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string plain_value;
    std::string odd_value;
    std::optional<std::string> payload;
  } rows[] = {
      {"plain", {"plugin-session-start"}, "x", "y", R"({"source":"startup"})"},
      {"quotes and expansions",
       {"it's", "$HOME", "`id`", "a\\b", "*", "", "--", "a=b"},
       "'quoted' $(id)",
       "\"double\" \\",
       "it's 100% \\n not a newline"},
      {"line breaks and control bytes",
       {"two\nlines", "tab\there", "esc\x1b[31m"},
       "cr\rlf\n",
       "\x01\x7f",
       "nul\0cr\r\nesc\x1b bell\x07 end"s},
      {"UTF-8 and invalid bytes",
       {"caf\xc3\xa9", "\xff\xfe"},
       "\xe2\x82\xac",
       "\xc3(",
       "\xc0\xaf\xff\xfe\xe2\x82"},
      {"standard input that looks like an option", {"a"}, "", "", "-x --help"},
      {"no standard input", {"a"}, "", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Command command;
    command.program = tool_;
    command.args = row.args;
    command.set_env("SET_PLAIN", row.plain_value).set_env("SET_ODD", row.odd_value);
    command.remove_env("REMOVED");
    command.stdin_payload = row.payload;
    const std::string line = posix_shell_line(command, work_dir_);
    EXPECT_EQ(line.find('\n') == std::string::npos,
              row.args[0].find('\n') == std::string::npos &&
                  row.plain_value.find('\n') == std::string::npos)
        << "only a newline in an argument or value may break the line: " << line;
    ASSERT_NO_FATAL_FAILURE(run_line(line));
    EXPECT_EQ(seen("args"), nul_joined(row.args)) << line;
    EXPECT_EQ(seen("env"), nul_joined({"SET_PLAIN=" + row.plain_value, "SET_ODD=" + row.odd_value,
                                       "REMOVED=unset", "KEPT=as it was"}))
        << line;
    EXPECT_EQ(seen("stdin"), row.payload.value_or("")) << line;
  }
}

TEST_F(ShellLineRun, StartsInTheGivenDirectory) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "pwd -P >\"$0\"", tool_dir_ + "/seen_cwd"};
  ASSERT_NO_FATAL_FAILURE(run_line(posix_shell_line(command, work_dir_)));
  EXPECT_EQ(seen("cwd"), work_dir_ + "\n");
}

TEST_F(ShellLineRun, SubstitutionStandsForItsValue) {
  Command command;
  command.program = tool_;
  command.args = {"/old/home", "/old/home/not"};
  command.set_env("SET_PLAIN", "/old/home").set_env("SET_ODD", "/old/home");
  const ShellSubstitution home[] = {{"/old/home", "\"$home\""}};
  const std::string line = "home='/new home' && " + posix_shell_line(command, work_dir_, home);
  EXPECT_EQ(line.find("'/old/home'"), std::string::npos) << line;
  ASSERT_NO_FATAL_FAILURE(run_line(line));
  EXPECT_EQ(seen("args"), nul_joined({"/new home", "/old/home/not"}));
  EXPECT_EQ(seen("env"), nul_joined({"SET_PLAIN=/new home", "SET_ODD=/new home", "REMOVED=was set",
                                     "KEPT=as it was"}));
}

#endif  // !defined(_WIN32)

TEST(ShellLine, ReadsAsAPersonWouldTypeIt) {
  Command command;
  command.program = "/usr/bin/yurn";
  command.args = {"plugin-session-start"};
  command.set_env("VTL_HOME", "/tmp/.tmpAbc123").remove_env("YURN_HANDOFF_CHILD");
  command.stdin_payload = R"({"source":"startup"})";
  EXPECT_EQ(posix_shell_line(command, "/work"),
            R"(cd '/work' && printf '{"source":"startup"}' | env -u YURN_HANDOFF_CHILD )"
            R"(VTL_HOME='/tmp/.tmpAbc123' '/usr/bin/yurn' 'plugin-session-start')");
}

// The program word and where env's own reading stops, for names that a shell, env or exec
// could take for something else; run with each shell in the suite's own rerun tests.
TEST(ShellLine, WritesProgramsAndNamesThatNoShellOrEnvMisreads) {
  struct Row {
    const char* program;
    std::vector<EnvChange> env;
    const char* expected;
  };
  const Row rows[] = {
      {"yurn", {}, "env './yurn'"},
      {"-yurn", {}, "env './-yurn'"},
      {"-d/yurn", {}, "env './-d/yurn'"},
      {"../b/yurn", {}, "env '../b/yurn'"},
      {"a=b", {}, "env nice -n 0 './a=b'"},
      {"/abs/yurn", {{"-A", "1"}, {"B", std::nullopt}}, "env -u B -- '-A=''1' '/abs/yurn'"},
      {"/abs/yurn", {{"A-B", "1"}, {"1X", "2"}}, "env 'A-B=''1' '1X=''2' '/abs/yurn'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    Command command;
    command.program = row.program;
    command.env = row.env;
    EXPECT_EQ(posix_shell_line(command, "/w"),
              std::string("cd '/w' && ") + row.expected + " </dev/null");
  }
}

// Without a folder the line has no cd; with a setsid, the program starts through it (waited for
// with -w where no pipe keeps it from leading a process group), which also takes a '=' in the
// program's path as a path.
TEST(ShellLine, LeavesOutTheCdAndStartsANewSessionWhenAsked) {
  Command command;
  command.program = "a=b";
  command.args = {"x"};
  EXPECT_EQ(posix_shell_line(command, "", {}, "/usr/bin/setsid"),
            "env '/usr/bin/setsid' -w './a=b' 'x' </dev/null");
  command.program = "/abs/yurn";
  command.stdin_payload = "in";
  EXPECT_EQ(posix_shell_line(command, "/w", {}, "/usr/bin/setsid"),
            "cd '/w' && printf 'in' | env '/usr/bin/setsid' '/abs/yurn' 'x'");
  EXPECT_EQ(explicit_program_path("yurn"), "./yurn");
  EXPECT_EQ(explicit_program_path("a/yurn"), "./a/yurn");
  EXPECT_EQ(explicit_program_path("../yurn"), "../yurn");
  EXPECT_EQ(explicit_program_path("/abs/yurn"), "/abs/yurn");
}

TEST(PinForShellLine, PassesOnWhatAShellMayDropOrTheLineAssigns) {
  struct Row {
    const char* label;
    std::vector<std::string> inherited;
    std::vector<EnvChange> own;
    std::vector<EnvChange> expected;
    bool home_helper = true;
  };
  const Row rows[] = {
      {"shell names are left to the shell", {"PATH=/bin", "A_B=1", "home=x"}, {}, {}, false},
      {"names that are no shell names",
       {"A-B=1", "PATH=/bin", "1X=2", "a.b=", "=C:=odd"},
       {},
       {{"A-B", "1"}, {"1X", "2"}, {"a.b", ""}, {"home", std::nullopt}}},
      {"the line's helper as the tool got it", {"home=/users/me"}, {}, {{"home", "/users/me"}}},
      {"the command's own change wins",
       {"A-B=1", "home=/users/me"},
       {{"A-B", std::nullopt}, {"home", "x"}},
       {{"A-B", std::nullopt}, {"home", "x"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Command command;
    command.env = row.own;
    const std::string_view helpers[] = {"home"};
    pin_for_shell_line(command, row.inherited,
                       std::span<const std::string_view>(helpers, row.home_helper ? 1 : 0));
    ASSERT_EQ(command.env.size(), row.expected.size());
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(command.env[i].name, row.expected[i].name);
      EXPECT_EQ(command.env[i].value, row.expected[i].value) << row.expected[i].name;
    }
  }
}

}  // namespace
}  // namespace platform
