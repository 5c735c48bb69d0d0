#pragma once

#include <string>
#include <string_view>

#include "platform/core/child_process.hpp"
#include "platform/core/utf8.hpp"

namespace suite {

// One run of the tool: how it ended, and each output stream captured whole and decoded.
struct HookOutcome {
  platform::ExitStatus status;
  platform::Utf8Text stdout_text;
  platform::Utf8Text stderr_text;
};

// The command every scenario shares: the located `yurn` (behind the build environment's
// launcher, if one is named, whose first word is looked up on PATH unless it holds a slash)
// with the argument "plugin-session-start"; VTL_HOME, HOME and USERPROFILE set to `home`;
// YURN_HANDOFF_CHILD, VTL_TRAMPOLINE_GUARD, YURN_ECHO_COMMUNE, YURN_SKIP_RESUME and
// CLAUDE_CODE_TEAM_NAME removed. Fails the case when the build environment names no `yurn`, or
// names something that is not a regular file, or names a launcher that PATH does not hold
// ("failed to run yurn plugin-session-start: find program NAME: ..."). Reads the environment,
// so call it while holding scenario_lock.
platform::Command base_hook_command(const std::string& home);

// Feeds `payload` (nothing added) to the tool on standard input, runs it to its end and decodes
// both outputs, standard output first. Fails the case with "failed to run yurn
// plugin-session-start: ..." when the tool cannot be started or waited for, or when its output
// outgrows the memory the suite can have. Inside the runner, the run's --hook-timeout limits
// the tool's run: past it, the case fails with "yurn plugin-session-start did not finish within
// {N}s (--hook-timeout); got stdout:\n{so far}\nstderr:\n{so far}"; an interrupted run fails
// the case with "interrupted by {SIGNAL}". Inside a runner run with --outside-home report or
// fail, what the tool reaches outside `command`'s VTL_HOME is watched and left to the case's
// report; with fail, a case whose checks all pass then fails with "yurn plugin-session-start
// reached outside its home: {KINDS} {PATH} (pid {PID} {PROCESS}); got stdout:\n{stdout}\nstderr:\n
// {stderr}" (docs/reports.md). Never judges the exit status. Inside the runner,
// leaves the case a line for the system's shell (POSIX sh; PowerShell on Windows) that reruns
// the tool as this run does, for its report should it fail: in a fresh home (from mktemp; on
// Windows in the temporary folder), or, when the run keeps failing cases' homes, in this one.
HookOutcome run_hook(platform::Command command, std::string_view payload);

// Fails the case unless the tool exited with code 0.
void expect_hook_success(const HookOutcome& outcome);

}  // namespace suite
