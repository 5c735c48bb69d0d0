#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/runner/case_descriptor.hpp"
#include "platform/runner/report_output.hpp"
#include "platform/runner/reporter.hpp"

namespace platform {

// The lines and pieces that more than one report format writes, so that each is worded once.

// ANSI colours for the verdicts of the human-readable formats.
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kReset = "\x1b[0m";

// `text` in `colour` when colouring, else as it is.
std::string paint(std::string_view text, std::string_view colour, bool color);

// "1 test", "2 tests".
std::string count_of_tests(std::size_t count);

// `seconds` with two decimals and an "s" ("1.25s"); "?s" should it not fit.
std::string seconds_text(double seconds);

// The listing's line for one case: "NAME: test".
std::string listing_line(const CaseDescriptor& descriptor);

// The line that says a case has been running for over kSlowCaseAfter, and with `output_held`
// that a process its tool started holds the tool's output.
std::string slow_line(std::string_view name, bool output_held);

// What ends each line that carries a tool's or a user's bytes (a path, a command line): on a
// terminal, whatever modes those bytes left on (kEndToolModes), else nothing.
std::string_view line_end_for(const ReportStyle& style);

// The line after a case that says what its runs ended that its tool had left running; empty
// when they ended nothing. On a terminal it ends whatever modes the commands could have left on.
std::string left_running_line(std::string_view name, const CaseResult& result,
                              const ReportStyle& style);

// The block after a case that lists what its tool reached outside its home: "test NAME: " and
// kOutsideHomeHeading, then each of outside_home_lines() indented by four; empty when nothing
// was reached. On a terminal each line ends whatever modes the paths could have left on.
std::string outside_home_block(std::string_view name, const CaseResult& result,
                               const ReportStyle& style);

// The lines of an interrupted case, with what it left for a rerun by hand: a home kept with
// --keep-home stays on disk.
std::string interrupted_text(std::string_view name, const CaseResult& result,
                             const ReportStyle& style);

// One line per case that was running, or one line without a case when none was.
std::string run_interrupted_text(std::string_view interrupt_name,
                                 std::span<const std::string_view> running);

// What a failed case left for a rerun by hand, and what it could not clean up, one line each,
// `line_end` before each newline; empty when it left nothing.
std::string rerun_text(std::string_view rerun, std::string_view kept_home,
                       std::string_view left_behind, std::string_view line_end = {});

// The failures block and the result line, shared by the two human-readable formats; flushes.
// Each message goes out from where it is stored; only the short lines around it are built.
void write_closing(ReportOutput& out, const RunSummary& summary, const ReportStyle& style);

}  // namespace platform
