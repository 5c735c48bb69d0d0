#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// Which cases run with respect to their ignored flag.
enum class RunIgnored { kNo, kOnly, kAlso };

// Report formats.
enum class ReportFormat { kPretty, kTerse, kJson };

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
  RunIgnored run_ignored = RunIgnored::kNo;
  ReportFormat format = ReportFormat::kPretty;
  // Worker threads; nullopt means one per processor.
  std::optional<std::size_t> test_threads;
};

// A command line that could not be parsed: the one-line reason.
struct OptionsError {
  std::string reason;
};

// Parses the arguments after the program name.
std::variant<RunnerOptions, OptionsError> parse_runner_options(
    std::span<const std::string_view> args);

// The help text.
std::string runner_usage(std::string_view program);

}  // namespace platform
