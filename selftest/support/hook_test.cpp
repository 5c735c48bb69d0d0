/*
 * Tests the helpers that build, run and judge the hook command, using small shell scripts in place
 * of the real tool. A test points BUILD_EXE_yurn at a script, builds a command with
 * base_hook_command, and may then run it with run_hook and pass the outcome to
 * expect_hook_success. These helpers read the environment of the test process, so the changes go
 * through EnvironmentPatch, which undoes them when the test ends. Failures are expected as
 * CaseFailure exceptions with exact messages.
 */
#include "support/hook.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/runner/case_failure.hpp"

namespace {

using namespace std::string_literals;

// Sets or removes variables of the test process for one test, and puts them back afterwards.
class EnvironmentPatch {
 public:
  // Saves the old value before changing it, and returns the object so that calls can be chained.
  EnvironmentPatch& set(const std::string& name, const std::string& value) {
    save(name);
    platform::set_env(name, value);
    return *this;
  }
  EnvironmentPatch& remove(const std::string& name) {
    save(name);
    platform::remove_env(name);
    return *this;
  }
  ~EnvironmentPatch() {
    // Newest first, because a name may be patched several times. If an unset variable is set to A
    // and then to B, the list holds "unset" and A; going backwards restores A and then removes the
    // variable, while going forwards would leave A behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // No saved value means the variable was not set, which differs from being set to an empty
      // string, so it is removed.
      if (it->second) {
        platform::set_env(it->first, *it->second);
      } else {
        platform::remove_env(it->first);
      }
    }
  }

 private:
  void save(const std::string& name) { saved_.emplace_back(name, platform::get_env(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HookTest : public testing::Test {
 protected:
  // Writes an executable shell script into the test's folder and returns its path.
  std::string fake_tool(const std::string& body, const std::string& name = "yurn") {
    const std::string path = dir_.path() + "/" + name;
    platform::write_file(path, "#!/bin/sh\n" + body);
    // EXPECT and not ASSERT, since gtest's fatal checks can be used only in functions that return
    // void.
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // Runs the step and returns the message of the CaseFailure it throws. If nothing is thrown the
  // test is marked as failed and an empty string comes back; exceptions of other types pass
  // through to gtest.
  std::string failure_of(const std::function<void()>& step) {
    try {
      step();
    } catch (const platform::CaseFailure& failure) {
      return failure.message();
    }
    ADD_FAILURE() << "the step did not fail";
    return {};
  }

  platform::TempDir dir_ = platform::TempDir::create();
  // Declared after dir_, so it is destroyed first and the variables are put back while the folder
  // still exists.
  EnvironmentPatch env_;
};

TEST_F(HookTest, BaseCommandPointsTheToolAtTheHome) {
  const std::string tool = fake_tool("exit 0\n");
  // The runner variable is removed because one inherited from the build would put a launcher in
  // front of the tool.
  env_.set("BUILD_EXE_yurn", tool).remove("BUILD_TARGET_RUNNER");
  const platform::Command command = suite::base_hook_command("/the/home");
  EXPECT_EQ(command.program, tool);
  EXPECT_EQ(command.args, std::vector<std::string>{"plugin-session-start"});
  std::vector<std::string> changes;
  for (const platform::EnvChange& change : command.env) {
    // A change without a value stands for a removal. Flattened to text, the whole list is compared
    // at once, order included.
    changes.push_back(change.name + (change.value ? "=" + *change.value : " removed"));
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "VTL_HOME=/the/home", "HOME=/the/home", "USERPROFILE=/the/home",
                         "YURN_HANDOFF_CHILD removed", "VTL_TRAMPOLINE_GUARD removed",
                         "YURN_ECHO_COMMUNE removed", "YURN_SKIP_RESUME removed",
                         "CLAUDE_CODE_TEAM_NAME removed"}));
  EXPECT_FALSE(command.stdin_payload.has_value());
  EXPECT_FALSE(command.program_is_launcher);
}

TEST_F(HookTest, BaseCommandStartsTheToolThroughANamedLauncher) {
  const std::string tool = fake_tool("exit 0\n");
  // The extra spaces must yield no empty words. The first word becomes the program, and the others
  // come before the tool's path and its subcommand.
  env_.set("BUILD_EXE_yurn", tool).set("BUILD_TARGET_RUNNER", " /usr/bin/env  APICK_X=1 ");
  const platform::Command command = suite::base_hook_command("/h");
  EXPECT_EQ(command.program, "/usr/bin/env");
  EXPECT_EQ(command.args, (std::vector<std::string>{"APICK_X=1", tool, "plugin-session-start"}));
  // A start that the system refuses then blames the launcher, not the tool.
  EXPECT_TRUE(command.program_is_launcher);
}

TEST_F(HookTest, BaseCommandLooksTheLaunchersFirstWordUpOnPath) {
  const std::string tool = fake_tool("exit 0\n");
  const std::string launcher = fake_tool("exec \"$@\"\n", "apick-launch");
  // The search has to go past a folder that does not exist before it reaches the launcher's.
  env_.set("BUILD_EXE_yurn", tool).set("PATH", "/nonexistent:" + dir_.path());
  struct Case {
    std::string runner;
    std::string program;
  };
  // A bare name is completed from PATH. "./apick-launch" holds a slash, so it is kept as written
  // although PATH has a file of that name.
  std::vector<Case> cases = {
      {"apick-launch --flag", launcher},
      {"./apick-launch --flag", "./apick-launch"},
  };
  // The launcher's words are split on spaces, so its path can be a word only where it has none.
  const bool path_is_one_word = launcher.find(' ') == std::string::npos;
  if (path_is_one_word) {
    // A word with a slash is a path already, even one that PATH would complete.
    cases.push_back({launcher + " --flag", launcher});
  }
  for (const Case& c : cases) {
    env_.set("BUILD_TARGET_RUNNER", c.runner);
    const platform::Command command = suite::base_hook_command("/h");
    EXPECT_EQ(command.program, c.program) << c.runner;
    EXPECT_EQ(command.args, (std::vector<std::string>{"--flag", tool, "plugin-session-start"}));
  }
  env_.set("BUILD_TARGET_RUNNER", "apick-no-such-launcher");
  EXPECT_EQ(failure_of([] { suite::base_hook_command("/h"); }),
            "failed to run yurn plugin-session-start: find program apick-no-such-launcher: not "
            "found: no executable file of that name in PATH=/nonexistent:" +
                dir_.path());
  // Skipping waits until the end because GTEST_SKIP leaves the test at once; the checks above have
  // run by then.
  if (!path_is_one_word) {
    GTEST_SKIP() << "the launcher named by its path was not tried: " << launcher
                 << " holds a space, which splits BUILD_TARGET_RUNNER's words (set TMPDIR to a "
                    "folder without one to run it)";
  }
}

TEST_F(HookTest, BaseCommandFailsWhenTheToolIsNotABuiltFile) {
  env_.remove("BUILD_TARGET_RUNNER");
  const std::string missing = dir_.path() + "/missing";
  env_.set("BUILD_EXE_yurn", missing);
  EXPECT_EQ(failure_of([] { suite::base_hook_command("/h"); }),
            "yurn binary must be built: look up built executable " + missing +
                ": not found: no such file or directory");
  // The folder exists, so this reaches the check for a regular file instead of the one for
  // existence.
  env_.set("BUILD_EXE_yurn", dir_.path());
  EXPECT_EQ(failure_of([] { suite::base_hook_command("/h"); }),
            "yurn binary must be built: look up built executable " + dir_.path() +
                ": invalid input: is a directory, not a regular file");
}

TEST_F(HookTest, BaseCommandFailsWhenNoToolIsNamedOrBuiltBesideTheSuite) {
  // Our test executables live in a folder of their own, where no yurn is built.
  env_.remove("BUILD_EXE_yurn");
  EXPECT_EQ(failure_of([] { suite::base_hook_command("/h"); }),
            "no executable named yurn: set BUILD_EXE_yurn or build yurn next to the suite");
}

TEST_F(HookTest, TheToolSeesTheScenarioEnvironmentArgumentsAndPayload) {
  // The script reports what it receives. printf repeats its format for each further argument, so
  // an extra one would show as a second "args:". The form ${v-unset} without a colon prints
  // "unset" only for a variable that is not set, so an empty one can be told apart.
  const std::string tool = fake_tool(
      "printf 'args:%s|' \"$@\"\n"
      "for v in VTL_HOME HOME USERPROFILE YURN_HANDOFF_CHILD VTL_TRAMPOLINE_GUARD "
      "YURN_ECHO_COMMUNE YURN_SKIP_RESUME CLAUDE_CODE_TEAM_NAME YURN_SESSION_ID APICK_PASSED; do\n"
      "  eval \"printf '%s=%s|' $v \\\"\\${$v-unset}\\\"\"\n"
      "done\n"
      "printf 'stdin:'; cat\n");
  // The variables that the command removes are given values here, so that their removal shows.
  // YURN_SESSION_ID and APICK_PASSED are not touched by the command and must come through.
  env_.set("BUILD_EXE_yurn", tool)
      .remove("BUILD_TARGET_RUNNER")
      .set("HOME", "/suite/home")
      .set("USERPROFILE", "/suite/profile")
      .set("VTL_HOME", "/the/home")
      .set("YURN_HANDOFF_CHILD", "0")
      .set("VTL_TRAMPOLINE_GUARD", "1")
      .set("YURN_ECHO_COMMUNE", "1")
      .set("YURN_SKIP_RESUME", "1")
      .set("CLAUDE_CODE_TEAM_NAME", "team")
      .set("YURN_SESSION_ID", "suite-session")
      .set("APICK_PASSED", "through");
  platform::Command command = suite::base_hook_command("/the/home");
  // The base command removes this variable; a later set_env must win, so the script sees 1.
  command.set_env("YURN_HANDOFF_CHILD", "1");
  // The s suffix keeps the NUL byte inside the payload, which must reach the script's stdin whole.
  const suite::HookOutcome outcome = suite::run_hook(std::move(command), "{\"a\":\"\0\"}"s);
  EXPECT_TRUE(outcome.status.success());
  EXPECT_EQ(outcome.stdout_text.view(),
            "args:plugin-session-start|VTL_HOME=/the/home|HOME=/the/home|"
            "USERPROFILE=/the/home|YURN_HANDOFF_CHILD=1|VTL_TRAMPOLINE_GUARD=unset|"
            "YURN_ECHO_COMMUNE=unset|YURN_SKIP_RESUME=unset|CLAUDE_CODE_TEAM_NAME=unset|"
            "YURN_SESSION_ID=suite-session|APICK_PASSED=through|stdin:{\"a\":\"\0\"}"s);
  EXPECT_EQ(outcome.stderr_text.view(), "");
}

TEST_F(HookTest, OutputIsDecodedLossilyAndKeptWhole) {
  // The doubled backslashes leave octal escapes for the shell's printf, which writes the raw bytes
  // 0xFF, 0xC0 and 0xAF. None of them is valid UTF-8 here, so each becomes U+FFFD, the bytes EF BF
  // BD.
  env_.set("BUILD_EXE_yurn", fake_tool("printf 'a\\377b\\r\\n'; printf 'e\\300\\257' >&2\n"))
      .remove("BUILD_TARGET_RUNNER");
  const suite::HookOutcome outcome = suite::run_hook(suite::base_hook_command("/h"), "");
  // The literal is split because b is a hex digit and would otherwise be read as part of \xBD.
  EXPECT_EQ(outcome.stdout_text.view(),
            "a\xEF\xBF\xBD"
            "b\r\n");
  EXPECT_EQ(outcome.stderr_text.view(), "e\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(HookTest, ExpectHookSuccessJudgesOnlyTheExitCode) {
  env_.set("BUILD_EXE_yurn", fake_tool("echo \"$1\" >&2; exit \"$1\"\n", "exits"))
      .remove("BUILD_TARGET_RUNNER");
  const auto run_with_code = [&](const char* code) {
    platform::Command command = suite::base_hook_command("/h");
    // Replaces the subcommand, so the script's first argument is the exit code. This works because
    // no launcher is set; with one, args would also hold the tool's path.
    command.args = {code};
    return suite::run_hook(std::move(command), "");
  };
  // The script writes "0" to stderr here, so this shows that output on stderr alone is no failure.
  EXPECT_NO_THROW(suite::expect_hook_success(run_with_code("0")));
  const suite::HookOutcome failed = run_with_code("1");
  EXPECT_EQ(failure_of([&] { suite::expect_hook_success(failed); }),
            "yurn plugin-session-start exited non-zero: status=exit status: 1 stderr=1\n");
}

TEST_F(HookTest, ExpectHookSuccessShowsASignal) {
  // The shell kills itself, so there is a signal to report and no exit code.
  env_.set("BUILD_EXE_yurn", fake_tool("kill -TERM $$\n")).remove("BUILD_TARGET_RUNNER");
  const suite::HookOutcome outcome = suite::run_hook(suite::base_hook_command("/h"), "");
  EXPECT_EQ(failure_of([&] { suite::expect_hook_success(outcome); }),
            "yurn plugin-session-start exited non-zero: status=signal: 15 (SIGTERM) stderr=");
}

TEST_F(HookTest, AToolThatCannotBeStartedFailsTheRun) {
  const std::string tool = dir_.path() + "/not-executable";
  platform::write_file(tool, "#!/bin/sh\n");
  // Without an execute bit the file still passes as a regular built file, so the failure comes
  // from starting it in run_hook.
  ASSERT_EQ(::chmod(tool.c_str(), 0644), 0);
  env_.set("BUILD_EXE_yurn", tool).remove("BUILD_TARGET_RUNNER");
  EXPECT_EQ(failure_of([] { suite::run_hook(suite::base_hook_command("/h"), "{}"); }),
            "failed to run yurn plugin-session-start: start " + tool +
                ": permission denied: Permission denied (os error 13)");
}

}  // namespace
