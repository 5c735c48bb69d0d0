#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/standard_streams.hpp"
#include "platform/runner/case_descriptor.hpp"
#include "platform/runner/runner_options.hpp"

namespace platform {

// How one case ended.
struct CaseResult {
  enum Verdict { kPassed, kFailed, kIgnored };
  Verdict verdict = kPassed;
  // The failure's message, byte for byte; for an ignored case its ignore message, if any.
  std::string message;
  // Wall time of the case's body; 0 for an ignored case.
  double elapsed_seconds = 0.0;
  // For a failed case: a line for the system's shell (POSIX sh; PowerShell on Windows) that
  // reruns by hand what it ran last, and the temporary home it kept for that rerun; empty when it
  // left none. Initialised here, so that the short {verdict, message} form stays complete.
  std::string rerun{};
  std::string kept_home{};
  // For a failed case: a directory it could not remove, and why ("PATH (REASON)"); empty when
  // it left none behind.
  std::string left_behind{};
  // Whatever the verdict: what the case's runs ended that its tool had left running. It does
  // not change the verdict.
  LeftRunning left_running{};
  // Whatever the verdict: what the case's tool reached outside its home (--outside-home);
  // empty when that was not watched or nothing was reached.
  OutsideHome outside_home{};
};

// A failed case, as the summary repeats it. Refers to the stored result instead of copying it:
// a message may be large, and the summary must come out even when memory has run short.
struct FailedCase {
  std::string_view name;
  std::string_view message;
  std::string_view rerun{};
  std::string_view kept_home{};
  std::string_view left_behind{};
};

// How long a case runs before the report says so, once.
inline constexpr std::chrono::seconds kSlowCaseAfter{60};

// The totals of a finished run.
struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  // Wall time of the whole run.
  double elapsed_seconds = 0.0;
  // In run order.
  std::vector<FailedCase> failures;
};

// Formats the runner's events to an output and flushes after each, so that a watcher sees
// progress. Only formats: it neither times nor counts nor locks; callers serialise the calls.
// Failure messages are written from where they are stored, piece by piece, never copied whole.
class Reporter {
 public:
  virtual ~Reporter() = default;

  // Why the first write or flush to the output that failed did; no error while none has.
  virtual StreamError write_error() const noexcept = 0;

  // One selected case of a listing, in run order.
  virtual void list_case(const CaseDescriptor& descriptor) = 0;
  // The end of a listing of `count` cases.
  virtual void list_finished(std::size_t count) = 0;

  // A run of `case_count` planned cases begins.
  virtual void suite_started(std::size_t case_count) = 0;
  virtual void case_started(std::string_view name) = 0;
  // The case at `position` in the run's plan (0 for the first) has ended; cases run on several
  // threads end in any order.
  virtual void case_finished(std::size_t position, std::string_view name,
                             const CaseResult& result) = 0;
  virtual void suite_finished(const RunSummary& summary) = 0;

  // A case has been running for over kSlowCaseAfter; with `output_held`, its tool has exited
  // but a process the tool started still holds the tool's output open. Said once when the case
  // becomes slow, and once more should its output be found held only later.
  virtual void case_slow(std::string_view name, bool output_held) = 0;
  // The case at `position` that was running when the run was interrupted has ended; `result`
  // holds its time and what it left for a rerun by hand (a home kept with --keep-home).
  virtual void case_interrupted(std::size_t position, std::string_view name,
                                const CaseResult& result) = 0;
  // The run was interrupted by `interrupt_name` ("SIGINT" on POSIX) while the `running` cases
  // ran, `elapsed_seconds` into the round; it ends without a summary. Also said, with no case and
  // no time, when the interrupt came between two rounds or after a round's summary.
  virtual void run_interrupted(std::string_view interrupt_name,
                               std::span<const std::string_view> running,
                               double elapsed_seconds) = 0;
  // The runner failed as a whole for `message` (it could start no worker, say) and the run ends
  // without a verdict on its cases; a format read by machines records it so that the run does
  // not read as passed.
  virtual void run_failed(std::string_view message) = 0;
  // Every round of the run is over, or the run was interrupted; formats that write one report
  // for the whole run write it now.
  virtual void run_finished() {}
};

// How a report is written, beside its format.
struct ReportStyle {
  // Whether the pretty and terse formats colour their verdicts; JSON and JUnit never do.
  bool color = false;
  // Whether the report goes to a terminal that interprets escape sequences (not TERM=dumb): the
  // human formats then end, after each failure message and each line that carries a tool's or a
  // user's bytes (the rerun line, a kept home, what was left behind), whatever modes those bytes
  // left on (hidden text, a colour, another character set, an unfinished control string), so
  // that the lines that follow show as written.
  bool terminal = false;
  // How many rounds the run has (--repeat): JUnit names each round's testsuite when it has more
  // than one.
  std::size_t rounds = 1;
  // What JUnit names its testsuites and its testcases' class; empty for the program's name.
  std::string junit_name = {};
};

// What the human formats write after a failure message on a terminal: ends a control string
// left open (ST), every graphic attribute (SGR 0), and a switch to another character set (G0 as
// ASCII, shifted in). Nothing in it moves the cursor or clears anything.
inline constexpr std::string_view kEndToolModes = "\x1b\\\x1b[0m\x1b(B\x0f";

// The reporter for `format`, writing to `out`, which must outlive it (each format's own header
// says what it writes). The JUnit reporter keeps the cases it has written in temporary files
// until the run ends, and throws Error when it cannot create them.
std::unique_ptr<Reporter> make_reporter(ReportFormat format, std::FILE* out,
                                        const ReportStyle& style = {});

}  // namespace platform
