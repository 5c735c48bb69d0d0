/*
 * Runs programs for the end-to-end tests and prepares or inspects the files around them. run_suite
 * passes through run_program with the path in APICK_SUITE_EXE and no input, so both collect
 * results in the same way. with_changes builds an environment list that either can take, and
 * write_executable returns its path so the result can go straight to run_program. No state is kept
 * between calls.
 */
#include "suite_run.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"

namespace e2e {

SuiteRun run_program(const std::string& program, std::vector<std::string> args,
                     std::vector<platform::EnvChange> env, std::optional<std::string> input) {
  platform::Command command{.program = program,
                            .args = std::move(args),
                            .env = std::move(env),
                            .stdin_payload = std::move(input),
                            .time_limit = {}};
  platform::CapturedOutput captured = platform::run_captured(std::move(command));
  // The views are copied into strings because `captured` ends with this function, while the result
  // outlives it.
  return SuiteRun{captured.status, std::string(captured.out.view()),
                  std::string(captured.err.view()), std::move(captured.left_running)};
}

std::vector<platform::EnvChange> with_changes(std::vector<platform::EnvChange> base,
                                              std::vector<platform::EnvChange> more) {
  for (platform::EnvChange& change : more) {
    const auto same = std::find_if(base.begin(), base.end(),
                                   [&](const auto& old) { return old.name == change.name; });
    // Entries appended here are searched for later changes too, so the last duplicate in `more`
    // wins: base A=1 with B=2, A=3, B=4 gives A=3, B=4.
    if (same == base.end()) {
      base.push_back(std::move(change));
    } else {
      *same = std::move(change);
    }
  }
  return base;
}

SuiteRun run_suite(std::vector<std::string> args, std::vector<platform::EnvChange> env) {
  return run_program(APICK_SUITE_EXE, std::move(args), std::move(env));
}

#ifndef _WIN32
bool signal_process(pid_t pid, int signal) {
  return pid > 0 && ::kill(pid, signal) == 0;
}
#endif

std::vector<std::string> directory_entries(const std::string& path) {
  namespace fs = std::filesystem;
  // Our paths are UTF-8, which std::filesystem would read in the local code page on Windows.
  const fs::path folder(std::u8string(path.begin(), path.end()));
  std::vector<std::string> names;
  std::error_code error;
  // A failed open or step sets `error` and ends the loop without throwing; names read before a
  // failed step are still returned. The order is whatever the system yields, so sort before
  // comparing lists.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

std::string write_executable(const std::string& path, const std::string& bytes) {
  platform::write_file(path, bytes);
#ifndef _WIN32
  // chmod sets the mode regardless of the umask.
  if (::chmod(path.c_str(), 0755) != 0) {
    throw platform::Error::from_errno(errno, "chmod", path);
  }
#endif
  return path;
}

}  // namespace e2e
