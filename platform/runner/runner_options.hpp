#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/outside_home.hpp"

namespace platform {

// Which cases run with respect to their ignored flag.
enum class RunIgnored { kNo, kOnly, kAlso };

// Report formats.
enum class ReportFormat { kPretty, kTerse, kJson, kJunit };

// When the human-readable formats colour their verdicts.
enum class ColorMode { kAuto, kAlways, kNever };

// The runner's command line, parsed.
struct RunnerOptions {
  // A case is selected when its name contains any filter (equals it, with exact); no filters
  // select every case.
  std::vector<std::string> filters;
  // A case is left out when its name contains any of these (equals it, with exact).
  std::vector<std::string> skip;
  bool exact = false;
  bool list = false;
  bool help = false;
  bool version = false;
  // Whether a failing case leaves its temporary home in place for a rerun by hand.
  bool keep_home = false;
  RunIgnored run_ignored = RunIgnored::kNo;
  ReportFormat format = ReportFormat::kPretty;
  // A file that gets a JUnit report of the run besides the report in `format`.
  std::optional<std::string> junit_file;
  // What the JUnit report calls its testsuites and its testcases' class; nullopt means the
  // program's name.
  std::optional<std::string> junit_name;
  ColorMode color = ColorMode::kAuto;
  // Worker threads; nullopt means one per processor.
  std::optional<std::size_t> test_threads;
  // How long one run of the tool under test may take; nullopt means no limit.
  std::optional<std::chrono::seconds> hook_timeout;
  // How many times the selected cases are run, one round after another.
  std::size_t repeat = 1;
  // What the cases do about what their tool reaches outside its home.
  OutsideHomeMode outside_home = OutsideHomeMode::kOff;
};

// A command line that could not be parsed: the one-line reason.
struct OptionsError {
  std::string reason;
};

// Parses the arguments after the program name.
std::variant<RunnerOptions, OptionsError> parse_runner_options(
    std::span<const std::string_view> args);

// What an option changes.
enum class OptionReach {
  // Which cases run, or whether any does (a listing, the help): a caller that runs one chosen
  // case cannot pass it on.
  kSelection,
  // How the selected cases run or are reported.
  kRun,
};

// One option of the command line: the parser, its check that a flag comes without a value, and
// the help are all made from these.
struct RunnerOption {
  // The long name ("--quiet").
  std::string_view name;
  // The short name ("-q"), or empty.
  std::string_view short_name;
  // What the help calls the option's value ("N"); empty for a flag, which takes none.
  std::string_view value_name;
  // The option's text in the help, '\n' between its lines.
  std::string_view help;
  OptionReach reach = OptionReach::kRun;
  // Stores the option into `options`, with its value when it takes one; returns, for a value
  // that is not valid, what a valid one is ("a positive integer").
  std::optional<std::string_view> (*store)(RunnerOptions& options,
                                           std::string_view value) = nullptr;
  // For a value that is one of a few names: them, as the help lists them, which the help puts in
  // place of the "{}" in `help`; empty for any other option.
  std::string_view choices = {};
};

// Every option, in the order the help lists them.
std::span<const RunnerOption> runner_option_table() noexcept;

// The environment variables that bear on colour, as read at the start; nullopt for one unset.
struct ColorEnvironment {
  std::optional<std::string> term;
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> force_color;
};

// Whether to colour the report: always, never, or with kAuto: never when NO_COLOR is set and
// not empty; else always when CLICOLOR_FORCE or FORCE_COLOR is set, not empty and not "0";
// else when the output `is_terminal` and TERM is not "dumb".
bool use_color(ColorMode mode, bool is_terminal, const ColorEnvironment& env);

// The help text.
std::string runner_usage(std::string_view program);

// The name --outside-home gives `mode` ("report").
std::string_view outside_home_mode_name(OutsideHomeMode mode) noexcept;

}  // namespace platform
