#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/core/interrupt.hpp"
#include "platform/core/standard_streams.hpp"
#include "platform/runner/case_runner.hpp"

namespace platform {

// How a run ended: everything that the process's exit depends on, gathered while the run's
// resources still lived, and turned into the exit status by end_run alone.
struct RunEnd {
  // Why the command line could not be parsed; nothing ran.
  std::optional<std::string> invalid_command_line;
  // Why the runner could not run the cases or give them a verdict: a JUnit file it cannot use,
  // or a runner that failed as a whole (which the reports then tell too).
  std::optional<std::string> runner_failure;
  // Whether every selected case passed in every round; also true for a listing, the help and
  // the version, which judge no case.
  bool cases_passed = true;
  // What stopped the run: a request to stop, or a report whose reader has gone or that outgrew
  // the file size limit.
  Interrupt interrupt;
  // The first failed write to a report, to standard output or to the JUnit file.
  StreamError report_error;
  // The JUnit file the run wrote beside the console report, if any.
  std::optional<std::string> junit_file;
};

// The end of a run that the runner failed as a whole for `reason`.
RunEnd failed_run(std::string reason);

// The interrupt that a failed write to the report stands for: its reader has gone, or it
// outgrew the file size limit (EFBIG); no interrupt for any other error.
Interrupt interrupt_for_write_error(const StreamError& error) noexcept;

// Says on standard error how the run ended, when that needs saying, and gives its exit status
// (kExitSuccess or kExitFailure), by the rules of the exit status:
//  - an invalid command line: 101, nothing having run;
//  - else 0 when every selected case passed, 101 when one failed;
//  - a runner that failed as a whole, or a report that could not be written: 101;
//  - an interrupt: the process ends by it (a report's reader gone: as the failed write would
//    have ended it), once the run has cleaned up; a report that outgrew the file size limit: 101.
// With `tuning.reraise_interrupt` off, an interrupt returns 101 instead of ending the process.
// `out` is the console report's stream, flushed here.
int end_run(RunEnd end, std::FILE* out, const RunTuning& tuning);

}  // namespace platform
