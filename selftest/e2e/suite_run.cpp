#include "suite_run.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"

namespace e2e {

SuiteRun run_program(const std::string& program, std::vector<std::string> args,
                     std::vector<platform::EnvChange> env) {
  platform::Command command{.program = program,
                            .args = std::move(args),
                            .env = std::move(env),
                            .stdin_payload = {},
                            .time_limit = {}};
  platform::CapturedOutput captured = platform::run_captured(std::move(command));
  return SuiteRun{captured.status, std::string(captured.out.view()),
                  std::string(captured.err.view())};
}

SuiteRun run_suite(std::vector<std::string> args, std::vector<platform::EnvChange> env) {
  return run_program(APICK_SUITE_EXE, std::move(args), std::move(env));
}

bool signal_process(pid_t pid, int signal) {
  return pid > 0 && ::kill(pid, signal) == 0;
}

std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(dir);
  }
  return names;
}

std::string write_script(const std::string& path, const std::string& text) {
  platform::write_file(path, text);
  if (::chmod(path.c_str(), 0755) != 0) {
    throw platform::Error::from_errno(errno, "chmod", path);
  }
  return path;
}

}  // namespace e2e
