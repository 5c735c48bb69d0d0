#pragma once

#include <chrono>
#include <cstdio>
#include <span>
#include <string_view>

#include "platform/runner/case_descriptor.hpp"
#include "platform/runner/reporter.hpp"

namespace platform {

// Settings that only tests change; the command line cannot reach them.
struct RunTuning {
  // How long a case runs before the report says so.
  std::chrono::milliseconds slow_after = kSlowCaseAfter;
  // Whether an interrupted run ends the process by what interrupted it. When not,
  // run_cases returns kExitFailure instead.
  bool reraise_interrupt = true;
};

// Reads the process's command line, lists or runs the selected cases of `table` on worker
// threads, reports to standard output, and returns the exit status: kExitSuccess when no
// selected case failed, kExitFailure when one did or the command line was invalid.
// The system's requests to stop (on POSIX: SIGINT, SIGTERM, SIGHUP and SIGQUIT, unless ignored at
// the start) interrupt a run: the running cases are ended and cleaned up, and the process then ends
// by that same request. A report whose reader has gone does the same, and the process then
// ends as the failed write would have (on POSIX by SIGPIPE, or, with SIGPIPE ignored from the
// start, with kExitFailure); so does a report that outgrows the file size limit, which returns
// kExitFailure. A runner that fails as a whole (no worker thread can
// start, say) says why on standard error and in the JSON and JUnit reports, and returns
// kExitFailure.
int run_cases(int argc, const char* const* argv, std::span<const CaseDescriptor> table);

// The same with the arguments after the program name and an explicit output, for tests.
int run_cases(std::string_view program, std::span<const std::string_view> args,
              std::span<const CaseDescriptor> table, std::FILE* out, const RunTuning& tuning = {});

}  // namespace platform
