#include "support/hook.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/build_environment.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/powershell_line.hpp"
#include "platform/core/program_search.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/runner/case_context.hpp"
#include "support/fail.hpp"

namespace suite {
namespace {

constexpr std::string_view kTool = "yurn";
constexpr const char* kSubcommand = "plugin-session-start";
constexpr const char* kRunFailure = "failed to run yurn plugin-session-start: ";

// Why `path` cannot serve as the tool, or nullopt when it can.
std::optional<platform::Error> not_a_built_tool(const std::string& path) {
  constexpr const char* kOperation = "look up built executable";
  platform::FileKind kind;
  try {
    kind = platform::file_kind(path);
  } catch (const platform::Error& error) {
    return error;
  }
  switch (kind) {
    case platform::FileKind::kRegular:
      return std::nullopt;
    case platform::FileKind::kMissing:
      return platform::Error(platform::ErrorKind::kNotFound, kOperation, path,
                             "no such file or directory");
    case platform::FileKind::kDirectory:
      return platform::Error(platform::ErrorKind::kInvalidInput, kOperation, path,
                             "is a directory, not a regular file");
    default:
      return platform::Error(platform::ErrorKind::kInvalidInput, kOperation, path,
                             "not a regular file");
  }
}

std::string locate_tool() {
  std::optional<std::string> path;
  try {
    path = platform::locate_built_executable(kTool);
  } catch (const platform::Error& error) {
    // The look-up itself failed (an unreadable own path, a link loop beside the suite): still a
    // tool that is not there to be run, so it gets the same words as a path that names nothing.
    fail(std::string("yurn binary must be built: ") + error.what());
  }
  if (!path) {
    fail(platform::missing_executable_message(kTool));
  }
  if (std::optional<platform::Error> error = not_a_built_tool(*path)) {
    fail(std::string("yurn binary must be built: ") + error->what());
  }
  return *path;
}

// The home a command runs in: its VTL_HOME; empty when it sets none.
std::string home_of(const platform::Command& command) {
  for (const platform::EnvChange& change : command.env) {
    if (change.name == "VTL_HOME" && change.value) {
      return *change.value;
    }
  }
  return {};
}

#ifndef _WIN32
// The setsid on PATH, with which a line starts the tool without a controlling terminal, as the
// suite does; empty where there is none (macOS, the BSDs), which docs/reports.md tells.
std::string session_program() {
  try {
    return platform::find_program("setsid", platform::get_env("PATH"));
  } catch (const platform::Error&) {
    return {};
  }
}
#endif

// A line that reruns `command` from `directory` by hand, for the shell of the system: POSIX sh,
// or PowerShell on Windows. `fresh_home`, when not empty, stands for a home made afresh;
// `home` is the case's, and `steps` redo in it (through the shell variable `home`) what the case
// prepared there. An empty `directory` (the working folder is gone) leaves out the cd, and
// `no_directory` then says why.
std::string rerun_line(const platform::Command& command, const std::string& directory,
                       const std::string& fresh_home, const std::string& home,
                       const std::vector<std::string>& steps, const std::string& no_directory) {
#ifdef _WIN32
  static_cast<void>(home);
  static_cast<void>(steps);
  static_cast<void>(no_directory);
  if (fresh_home.empty()) {
    return platform::powershell_line(command, directory);
  }
  // Not $home: PowerShell keeps the user's home folder in that read-only variable. Made by .NET,
  // which takes the temporary folder's path literally, where New-Item may read '[' in it as a
  // wildcard.
  const platform::ShellSubstitution substitution[] = {{fresh_home, "$hookHome"}};
  return "$hookHome = [IO.Directory]::CreateDirectory([IO.Path]::Combine("
         "[IO.Path]::GetTempPath(), [IO.Path]::GetRandomFileName())).FullName; " +
         platform::powershell_line(command, directory, substitution);
#else
  // What the pasting shell may drop or change of the environment the tool got, the variable
  // that the line itself assigns included, is passed on as it was.
  platform::Command pinned = command;
  const std::vector<std::string> inherited = platform::environment_snapshot();
  std::string line;
  std::vector<platform::ShellSubstitution> substitution;
  if (!fresh_home.empty()) {
    const std::optional<std::string> temp = platform::get_env("TMPDIR");
    if (temp && !temp->empty() && !platform::is_absolute_path(*temp)) {
      // mktemp would make a relative name, which the cd below, or a paste in another folder,
      // would point elsewhere: the fresh home goes where the case's went, named absolutely.
      line = "home=\"$(mktemp -d " +
             platform::shell_quote(
                 platform::join_path(platform::parent_path(fresh_home), "tmp.XXXXXXXXXX")) +
             ")\" && ";
    } else {
      line = "home=\"$(mktemp -d)\" && ";
    }
    substitution.push_back({fresh_home, "\"$home\""});
  } else if (!steps.empty()) {
    line = "home=" + platform::shell_quote(home) + " && ";
  }
  if (line.empty()) {
    platform::pin_for_shell_line(pinned, inherited);
  } else {
    constexpr std::string_view kHelpers[] = {"home"};
    platform::pin_for_shell_line(pinned, inherited, kHelpers);
  }
  for (const std::string& step : steps) {
    line += step + " && ";
  }
  line += platform::posix_shell_line(pinned, directory, substitution, session_program());
  if (directory.empty()) {
    line += "  # runs in the folder it is pasted in: " + no_directory;
  }
  return line;
#endif
}

// Leaves the running case a line that reruns `command` by hand. A home that the case removes
// when it ends is replaced by a fresh one; a home kept for the rerun is named as it is.
void note_rerun(const platform::Command& command) {
  platform::CaseContext* context = platform::CaseContext::current();
  if (context == nullptr) {
    return;
  }
  try {
    std::string directory;
    std::string no_directory;
    try {
      directory = platform::current_directory();
    } catch (const platform::Error& error) {
      // Such as a build folder removed while the shell sat in it: the tool ran there all the
      // same, and a line without the cd runs it as the case did but for its folder.
      no_directory =
          std::string("the working folder of the case could not be named (") + error.what() + ")";
    }
    const std::string home = home_of(command);
    context->set_rerun(rerun_line(command, directory, context->keep_home() ? std::string() : home,
                                  home, context->rerun_steps(), no_directory));
  } catch (const std::exception& error) {
    // A failure report without its rerun line is still the case's report; the run goes on, and
    // the report says why the line is missing, if memory allows.
    try {
      context->set_rerun(std::string("# no line: it could not be made: ") + error.what());
    } catch (...) {
    }
  }
}

// Decodes one captured output. Text that is not valid UTF-8 is rewritten, and an output that only
// just fitted may leave no room for that: the run then fails as any run whose output outgrew the
// suite's memory does, not with a bare allocation error.
platform::Utf8Text decode_output(platform::ByteBuffer bytes, std::size_t known_valid,
                                 std::string_view stream, const std::string& program) {
  const std::size_t size = bytes.size();
  try {
    return platform::Utf8Text::decode_lossy(std::move(bytes), known_valid);
  } catch (const std::bad_alloc&) {
    bytes = platform::ByteBuffer();  // Gives the memory back before the message is built.
    fail(kRunFailure + ("decode " + std::string(stream) + " of " + program +
                        ": out of memory: no memory left to decode the " + std::to_string(size) +
                        " bytes captured"));
  }
}

// What a case fails with, once its checks have passed, for what its tool reached outside its
// home: the first path reached, how many more, and the tool's output as the other messages
// show it. With memory too short for the output, the headline alone.
std::string outside_home_failure(const platform::OutsideHome& reached, std::string_view out,
                                 std::string_view err) {
  std::string headline;
  if (reached.accesses.empty()) {
    // Only calls that the watch cannot follow: the tool may have reached anything.
    headline = "yurn plugin-session-start may have reached outside its home unseen: ";
    headline += platform::shown_path(reached.not_watched.empty()
                                         ? std::string("the tool used a call that is not watched")
                                         : reached.not_watched.front());
  } else {
    headline = "yurn plugin-session-start reached outside its home: ";
    headline += platform::outside_access_text(reached.accesses.front());
    const std::size_t others = reached.accesses.size() - 1 + reached.more;
    if (others != 0) {
      headline += ", and " + std::to_string(others) + (others == 1 ? " more path" : " more paths");
    }
  }
  headline += "; got stdout:\n";
  std::string message;
  try {
    message.reserve(headline.size() + out.size() + err.size() + 9);
    message += headline;
    message += out;
    message += "\nstderr:\n";
    message += err;
  } catch (const std::bad_alloc&) {
    message = headline.substr(0, headline.size() - std::string_view("; got stdout:\n").size());
    message += "\n(the output is not shown: out of memory while the message was built)";
  }
  return message;
}

}  // namespace

platform::Command base_hook_command(const std::string& home) {
  const std::string tool = locate_tool();
  platform::Command command;
  std::vector<std::string> launcher = platform::target_runner();
  if (launcher.empty()) {
#ifdef _WIN32
    command.program = tool;
#else
    // As the rerun line starts it, so that the tool sees the same argv[0] either way.
    command.program = platform::explicit_program_path(tool);
#endif
  } else {
    // Found on PATH as a shell would, so that a launcher named as in a shell command works; the
    // tool's own path is never searched for.
    try {
      command.program = platform::find_program(launcher.front(), platform::get_env("PATH"));
    } catch (const platform::Error& error) {
      fail(kRunFailure + std::string(error.what()));
    }
    command.program_is_launcher = true;
    command.args.assign(launcher.begin() + 1, launcher.end());
    command.args.push_back(tool);
  }
  command.args.emplace_back(kSubcommand);
  command.set_env("VTL_HOME", home)
      .set_env("HOME", home)
      .set_env("USERPROFILE", home)
      .remove_env("YURN_HANDOFF_CHILD")
      .remove_env("VTL_TRAMPOLINE_GUARD")
      .remove_env("YURN_ECHO_COMMUNE")
      .remove_env("YURN_SKIP_RESUME")
      .remove_env("CLAUDE_CODE_TEAM_NAME");
  return command;
}

HookOutcome run_hook(platform::Command command, std::string_view payload) {
  const std::string program = command.program;
  command.stdin_payload = std::string(payload);
  note_rerun(command);
  platform::CaseContext* const context = platform::CaseContext::current();
  command.left_running = context;
  command.output_held = context;
  platform::OutsideHomeMode outside_home = platform::OutsideHomeMode::kOff;
  const platform::OutsideHomeRules* known_rules = nullptr;
  if (platform::RunControl* control = context != nullptr ? context->control() : nullptr) {
    command.control = control;
    command.time_limit = control->tool_time_limit;
    outside_home = control->outside_home;
    known_rules = control->outside_home_rules ? &*control->outside_home_rules : nullptr;
  }
  // Made here, where the cases hold scenario_lock, should they read the environment.
  std::optional<platform::OutsideHomeRules> rules;
  if (outside_home != platform::OutsideHomeMode::kOff && context != nullptr) {
    try {
      rules = known_rules != nullptr ? platform::outside_home_rules(*known_rules, home_of(command))
                                     : platform::outside_home_rules(home_of(command));
    } catch (const platform::Error& error) {
      fail(kRunFailure + std::string(error.what()));
    }
    // Rules made only now were not checked before the first case.
    if (known_rules == nullptr) {
      if (const std::optional<std::string> why = platform::outside_home_rules_unusable(*rules)) {
        fail(kRunFailure + *why);
      }
    }
    command.outside_home = &*rules;
    command.outside_home_sink = context;
  }
  platform::CapturedOutput captured;
  try {
    captured = platform::run_captured(std::move(command));
  } catch (const platform::TimedOut& timed_out) {
    // What it printed so far is often the best clue to where it got stuck.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timed_out.limit());
    std::string message = "yurn plugin-session-start did not finish within " +
                          std::to_string(seconds.count()) + "s (--hook-timeout); got stdout:\n";
    message += platform::Utf8Text::decode_lossy(timed_out.out().view()).view();
    message += "\nstderr:\n";
    message += platform::Utf8Text::decode_lossy(timed_out.err().view()).view();
    fail(std::move(message));
  } catch (const platform::Error& error) {
    if (error.kind() == platform::ErrorKind::kInterrupted) {
      fail(error.reason());
    }
    fail(kRunFailure + std::string(error.what()));
  }
  // Standard output is decoded first, then standard error.
  platform::Utf8Text stdout_text =
      decode_output(std::move(captured.out), captured.out_valid_utf8, "standard output", program);
  platform::Utf8Text stderr_text =
      decode_output(std::move(captured.err), captured.err_valid_utf8, "standard error", program);
  if (outside_home == platform::OutsideHomeMode::kFail && context != nullptr &&
      context->outside_home().any() && context->outside_home_failure().empty()) {
    context->set_outside_home_failure(
        outside_home_failure(context->outside_home(), stdout_text.view(), stderr_text.view()));
  }
  return HookOutcome{captured.status, std::move(stdout_text), std::move(stderr_text)};
}

void expect_hook_success(const HookOutcome& outcome) {
  if (!outcome.status.success()) {
    constexpr std::string_view kHeadline = "yurn plugin-session-start exited non-zero: status=";
    std::string message;
    try {
      message += kHeadline;
      message += outcome.status.describe();
      message += " stderr=";
      message += outcome.stderr_text.view();
    } catch (const std::bad_alloc&) {
      message = std::string();
      fail_without_output(kHeadline);
    }
    fail(std::move(message));
  }
}

}  // namespace suite
