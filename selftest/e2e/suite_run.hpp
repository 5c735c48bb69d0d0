#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include "platform/core/child_process.hpp"

// A sanitizer's runtime reserves terabytes of shadow memory and descriptors of its own, so a test
// binary built with one cannot run the suite under tight address-space or descriptor limits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APICK_E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define APICK_E2E_SANITIZED 1
#endif
#endif

namespace e2e {

#ifdef APICK_E2E_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// What one run of the suite executable printed, and how it ended.
struct SuiteRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
  // What the test's own run of it ended once it had exited: what it left running.
  platform::LeftRunning left_running{};
};

// Runs `program` with `args` and the test process's environment plus `env`, with `input` on
// standard input (end of input at once without it).
SuiteRun run_program(const std::string& program, std::vector<std::string> args,
                     std::vector<platform::EnvChange> env = {},
                     std::optional<std::string> input = std::nullopt);

// `base` with each change in `more` replacing the change of its name, or added after them.
std::vector<platform::EnvChange> with_changes(std::vector<platform::EnvChange> base,
                                              std::vector<platform::EnvChange> more);

// Runs the suite executable the same way, with nothing on standard input.
SuiteRun run_suite(std::vector<std::string> args, std::vector<platform::EnvChange> env = {});

// The suffix of an executable's file name on this system.
#ifdef _WIN32
inline const std::string kExeSuffix = ".exe";
#else
inline const std::string kExeSuffix;
#endif

// The variable that names the temporary folder, where the suite makes its homes.
#ifdef _WIN32
inline const std::string kTempFolderVar = "TMP";
#else
inline const std::string kTempFolderVar = "TMPDIR";
#endif

#ifndef _WIN32
// Sends `signal` to the process `pid`; true when it was sent. Refuses a pid that is not
// positive, which would name a whole process group (0: our own, with ctest and the shell
// around it), as a fake tool that never reported its pid would leave.
bool signal_process(pid_t pid, int signal);
#endif

// The suite's case names.
inline const std::string kClear = "coexists_with_vantrel_reorientation_on_clear";
inline const std::string kStartup = "emits_auto_pick_on_clean_startup";
inline const std::string kOrlume = "rejects_orlume_wrapper_agent_type";
inline const std::string kHandoff = "rejects_silently_when_handoff_child";

// The names in a directory, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> directory_entries(const std::string& path);

// Writes an executable file with `bytes` (a script, or a copy of a program) and returns its path.
std::string write_executable(const std::string& path, const std::string& bytes);

}  // namespace e2e
