#include "platform/runner/runner_options.hpp"

#include <charconv>
#include <optional>
#include <system_error>

namespace platform {
namespace {

// An argument of the form "--name=value", split; nullopt for a value when there is no '='.
struct SplitOption {
  std::string_view name;
  std::optional<std::string_view> value;
};

SplitOption split_long_option(std::string_view arg) {
  const std::size_t equals = arg.find('=');
  if (!arg.starts_with("--") || equals == std::string_view::npos) {
    return {arg, std::nullopt};
  }
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

std::string quoted(std::string_view value) {
  std::string text = "'";
  text += value;
  text += "'";
  return text;
}

// Only plain decimal digits: a sign, blanks or a trailing unit would hide a typing mistake.
std::optional<std::size_t> parse_thread_count(std::string_view text) {
  std::size_t count = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (text.empty() || error != std::errc() || stop != end || count == 0) {
    return std::nullopt;
  }
  return count;
}

// The largest --hook-timeout: far beyond any real run, and small enough that no deadline
// computed from it can overflow the clock.
constexpr std::size_t kMaxHookTimeoutSeconds = 1'000'000;

std::optional<std::chrono::seconds> parse_hook_timeout(std::string_view text) {
  const auto seconds = parse_thread_count(text);
  if (!seconds || *seconds > kMaxHookTimeoutSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

std::optional<ReportFormat> parse_format(std::string_view text) {
  if (text == "pretty") {
    return ReportFormat::kPretty;
  }
  if (text == "terse") {
    return ReportFormat::kTerse;
  }
  if (text == "json") {
    return ReportFormat::kJson;
  }
  if (text == "junit") {
    return ReportFormat::kJunit;
  }
  return std::nullopt;
}

std::optional<ColorMode> parse_color(std::string_view text) {
  if (text == "auto") {
    return ColorMode::kAuto;
  }
  if (text == "always") {
    return ColorMode::kAlways;
  }
  if (text == "never") {
    return ColorMode::kNever;
  }
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(std::span<const std::string_view> args) : args_(args) {}

  std::variant<RunnerOptions, OptionsError> parse() {
    bool only_ignored = false;
    bool also_ignored = false;
    bool options_ended = false;
    while (next_ < args_.size()) {
      const std::string_view arg = args_[next_++];
      if (options_ended || !arg.starts_with('-') || arg == "-") {
        options_.filters.emplace_back(arg);
        continue;
      }
      if (arg == "--") {
        options_ended = true;
        continue;
      }
      const SplitOption option = split_long_option(arg);
      if (option.name == "--skip") {
        const auto value = take_value(option);
        if (!value) {
          return error_;
        }
        options_.skip.emplace_back(*value);
      } else if (option.name == "--test-threads") {
        if (!take_parsed(option, parse_thread_count, "a positive integer", options_.test_threads)) {
          return error_;
        }
      } else if (option.name == "--hook-timeout") {
        const std::string expected =
            "whole seconds from 1 to " + std::to_string(kMaxHookTimeoutSeconds);
        if (!take_parsed(option, parse_hook_timeout, expected, options_.hook_timeout)) {
          return error_;
        }
      } else if (option.name == "--repeat") {
        if (!take_parsed(option, parse_thread_count, "a positive integer", options_.repeat)) {
          return error_;
        }
      } else if (option.name == "--format") {
        if (!take_parsed(option, parse_format, "pretty, terse, json or junit", options_.format)) {
          return error_;
        }
      } else if (option.name == "--junit") {
        const auto value = take_value(option);
        if (!value) {
          return error_;
        }
        if (value->empty()) {
          return OptionsError{"invalid value for --junit: '' (expected a file path)"};
        }
        options_.junit_file = std::string(*value);
      } else if (option.name == "--color") {
        if (!take_parsed(option, parse_color, "auto, always or never", options_.color)) {
          return error_;
        }
      } else if (option.value && is_flag(option.name)) {
        return OptionsError{"option " + std::string(option.name) + " takes no value"};
      } else if (arg == "--exact") {
        options_.exact = true;
      } else if (arg == "--list") {
        options_.list = true;
      } else if (arg == "--ignored") {
        only_ignored = true;
      } else if (arg == "--include-ignored") {
        also_ignored = true;
      } else if (arg == "-q" || arg == "--quiet") {
        options_.format = ReportFormat::kTerse;
      } else if (arg == "-h" || arg == "--help") {
        options_.help = true;
      } else if (arg == "--version") {
        options_.version = true;
      } else if (arg == "--keep-home") {
        options_.keep_home = true;
      } else {
        return OptionsError{"unknown option: " + std::string(arg)};
      }
    }
    if (only_ignored && also_ignored) {
      return OptionsError{"--ignored and --include-ignored cannot be used together"};
    }
    if (only_ignored) {
      options_.run_ignored = RunIgnored::kOnly;
    } else if (also_ignored) {
      options_.run_ignored = RunIgnored::kAlso;
    }
    return std::move(options_);
  }

 private:
  static bool is_flag(std::string_view name) {
    return name == "--exact" || name == "--list" || name == "--ignored" ||
           name == "--include-ignored" || name == "--quiet" || name == "--help" ||
           name == "--version" || name == "--keep-home";
  }

  // The value after '=' or, failing that, the next argument taken whole.
  std::optional<std::string_view> take_value(const SplitOption& option) {
    if (option.value) {
      return option.value;
    }
    if (next_ < args_.size()) {
      return args_[next_++];
    }
    error_ = OptionsError{"missing value for " + std::string(option.name)};
    return std::nullopt;
  }

  // Takes the option's value and stores what `convert` makes of it in `field`. False, with error_
  // saying why, when the value is missing or does not parse.
  template <typename Parse, typename Field>
  bool take_parsed(const SplitOption& option, Parse convert, std::string_view expected,
                   Field& field) {
    const auto value = take_value(option);
    if (!value) {
      return false;
    }
    const auto parsed = convert(*value);
    if (!parsed) {
      error_ = OptionsError{"invalid value for " + std::string(option.name) + ": " +
                            quoted(*value) + " (expected " + std::string(expected) + ")"};
      return false;
    }
    field = *parsed;
    return true;
  }

  std::span<const std::string_view> args_;
  std::size_t next_ = 0;
  RunnerOptions options_;
  OptionsError error_;
};

}  // namespace

std::variant<RunnerOptions, OptionsError> parse_runner_options(
    std::span<const std::string_view> args) {
  return Parser(args).parse();
}

bool use_color(ColorMode mode, bool is_terminal, const ColorEnvironment& env) {
  switch (mode) {
    case ColorMode::kAlways:
      return true;
    case ColorMode::kNever:
      return false;
    case ColorMode::kAuto:
      break;
  }
  // Empty counts as unset, as these conventions ask; "0" asks for no forcing.
  const auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (set(env.no_color)) {
    return false;
  }
  const auto forces = [&](const std::optional<std::string>& value) {
    return set(value) && *value != "0";
  };
  if (forces(env.clicolor_force) || forces(env.force_color)) {
    return true;
  }
  return is_terminal && env.term != "dumb";
}

std::string runner_usage(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text +=
      " [OPTIONS] [FILTER...]\n"
      "\n"
      "Runs the cases whose names contain any FILTER, or every case when no FILTER is given.\n"
      "\n"
      "Options:\n"
      "  --exact             FILTERs and skips must equal a case's whole name\n"
      "  --skip FILTER       leave out the cases whose names contain FILTER (repeatable)\n"
      "  --list              list the selected cases instead of running them\n"
      "  --test-threads N    run up to N cases at once (default: one per processor)\n"
      "  --hook-timeout SECS end a run of the tool under test that takes longer than SECS\n"
      "                      seconds, failing its case (default: no limit)\n"
      "  --repeat N          run the selected cases N times over (default: 1)\n"
      "  --ignored           run only the ignored cases\n"
      "  --include-ignored   run the ignored cases as well\n"
      "  --keep-home         keep a failing case's temporary home for a rerun by hand, and\n"
      "                      print its path\n"
      "  -q, --quiet         terse report: one character per case\n"
      "  --format FORMAT     report format: pretty, terse, json (one event per line) or\n"
      "                      junit (one JUnit XML report at the end)\n"
      "  --junit FILE        also write a JUnit XML report of the run to FILE\n"
      "  --color WHEN        colour the verdicts: auto, always or never; auto colours on a\n"
      "                      terminal whose TERM is not dumb, or anywhere when CLICOLOR_FORCE\n"
      "                      or FORCE_COLOR is set (not 0), never when NO_COLOR is set; JSON\n"
      "                      and JUnit are never coloured (default: auto)\n"
      "  -h, --help          print this help and exit\n"
      "  --version           print the suite's name and version and exit\n"
      "  --                  take every later argument as a FILTER\n";
  return text;
}

}  // namespace platform
