#include "platform/runner/runner_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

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
std::optional<std::size_t> parse_positive_integer(std::string_view text) {
  std::size_t count = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (text.empty() || error != std::errc() || stop != end || count == 0) {
    return std::nullopt;
  }
  return count;
}

// One run option as run_options.def states it, which the CMake helper reads too.
struct RunOptionRule {
  std::string_view name;
  std::string_view short_name;
  std::string_view rule;
  std::string_view expected;
};

constexpr RunOptionRule kRunOptionRules[] = {
#define APICK_RUN_OPTION(name, short_name, rule, expected) {name, short_name, rule, expected},
#include "run_options.def"
#undef APICK_RUN_OPTION
};

// The rule of the run option `name`. Called only where a constant is needed, so that an option
// that run_options.def does not list (the throw) stops the compile; so do the helpers below.
constexpr RunOptionRule run_option_rule(std::string_view name) {
  for (const RunOptionRule& row : kRunOptionRules) {
    if (row.name == name) {
      return row;
    }
  }
  throw "run_options.def does not list this option";
}

// The digits of `text` as a number.
constexpr std::size_t rule_number(std::string_view text) {
  if (text.empty()) {
    throw "a number in run_options.def is empty";
  }
  std::size_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw "a number in run_options.def holds more than digits";
    }
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  return number;
}

// The HIGH of a LOW..HIGH rule whose LOW is 1, which is all that parse_positive_integer knows.
constexpr std::size_t rule_maximum(std::string_view name) {
  const std::string_view rule = run_option_rule(name).rule;
  if (!rule.starts_with("1..") || rule.size() == 3) {
    throw "the option's rule in run_options.def is not 1..HIGH";
  }
  return rule_number(rule.substr(3));
}

// The largest --hook-timeout: far beyond any real run, and small enough that no deadline
// computed from it can overflow the clock.
constexpr std::size_t kMaxHookTimeoutSeconds = rule_maximum("--hook-timeout");

// The most --test-threads takes: the scenarios run one at a time anyway, and a count past this is
// a typing mistake (one that a narrower integer elsewhere would silently wrap), not a plan.
constexpr std::size_t kMaxTestThreads = rule_maximum("--test-threads");

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  const auto count = parse_positive_integer(text);
  if (!count || *count > kMaxTestThreads) {
    return std::nullopt;
  }
  return count;
}

std::optional<std::chrono::seconds> parse_whole_seconds(std::string_view text) {
  const auto seconds = parse_positive_integer(text);
  if (!seconds || *seconds > kMaxHookTimeoutSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

// One name that an option's value may be, and what it stands for.
template <typename T>
struct ValueName {
  std::string_view name;
  T value;
  // What the help says of it, in brackets after it; empty for nothing.
  std::string_view note = {};
  // Whether the help starts a new line before it.
  bool new_line = false;
};

// Each enumeration's names, once: the parser reads them, and the error ("expected ...") and the
// help list them, in this order.
constexpr ValueName<ReportFormat> kFormatNames[] = {
    {"pretty", ReportFormat::kPretty},
    {"terse", ReportFormat::kTerse},
    {"json", ReportFormat::kJson, "one event per line"},
    {"junit", ReportFormat::kJunit, "one JUnit XML report at the end", true},
};
constexpr ValueName<ColorMode> kColorNames[] = {
    {"auto", ColorMode::kAuto},
    {"always", ColorMode::kAlways},
    {"never", ColorMode::kNever},
};

template <const auto& names>
auto parse_name(std::string_view text) -> std::optional<decltype(names[0].value)> {
  for (const auto& entry : names) {
    if (text == entry.name) {
      return entry.value;
    }
  }
  return std::nullopt;
}

// Text that is put together at compile time, at most N characters.
template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};
  std::size_t size = 0;

  constexpr void append(std::string_view piece) {
    for (const char c : piece) {
      chars[size++] = c;
    }
  }
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

// The names of `names` as a sentence lists them ("a, b or c"); with `notes`, each note after its
// name and the help's line breaks.
template <const auto& names, bool notes>
constexpr auto list_names() {
  constexpr std::size_t capacity = [] {
    std::size_t length = 0;
    for (const auto& entry : names) {
      length += entry.name.size() + entry.note.size() + 6;
    }
    return length;
  }();
  FixedText<capacity> text;
  const std::size_t count = std::size(names);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      text.append(i + 1 == count ? " or" : ",");
      text.append(notes && names[i].new_line ? "\n" : " ");
    }
    text.append(names[i].name);
    if (notes && !names[i].note.empty()) {
      text.append(" (");
      text.append(names[i].note);
      text.append(")");
    }
  }
  return text;
}

template <const auto& names, bool notes>
inline constexpr auto kNameList = list_names<names, notes>();

// An empty path would name no file, and a later open would say so less plainly.
std::optional<std::string> parse_file_path(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

// A report's name shows in CI next to the names of other reports; an empty one would read as
// none at all.
std::optional<std::string> parse_report_name(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return std::string(text);
}

constexpr ValueName<OutsideHomeMode> kOutsideHomeNames[] = {
    {"off", OutsideHomeMode::kOff},
    {"report", OutsideHomeMode::kReport},
    {"fail", OutsideHomeMode::kFail},
};

// A kind of option value: how its text is read, and what a valid one is, for the error.
template <typename T>
struct ValueKind {
  std::optional<T> (*parse)(std::string_view text);
  std::string_view expected;
};

// The error texts of the run options are run_options.def's, which the CMake helper says too.
constexpr ValueKind<std::size_t> kPositiveInteger{parse_positive_integer,
                                                  run_option_rule("--repeat").expected};
constexpr ValueKind<std::size_t> kThreadCount{parse_thread_count,
                                              run_option_rule("--test-threads").expected};
constexpr ValueKind<std::chrono::seconds> kWholeSeconds{parse_whole_seconds,
                                                        run_option_rule("--hook-timeout").expected};
constexpr ValueKind<ReportFormat> kFormatName{parse_name<kFormatNames>,
                                              run_option_rule("--format").expected};
constexpr ValueKind<ColorMode> kColorChoice{parse_name<kColorNames>,
                                            run_option_rule("--color").expected};
// Parsers without a limit of their own, for the rules that set none.
static_assert(run_option_rule("--repeat").rule == "1..", "--repeat takes any positive integer");
static_assert(run_option_rule("--junit-name").rule == "text", "--junit-name takes any name");
constexpr ValueKind<std::string> kFilePath{parse_file_path, "a file path"};
constexpr ValueKind<std::string> kReportName{parse_report_name,
                                             run_option_rule("--junit-name").expected};
constexpr ValueKind<OutsideHomeMode> kOutsideHomeMode{parse_name<kOutsideHomeNames>,
                                                      run_option_rule("--outside-home").expected};

using Store = std::optional<std::string_view>;

// Stores a value of `kind` into the member.
template <auto member, const auto& kind>
Store store_value(RunnerOptions& options, std::string_view text) {
  auto value = kind.parse(text);
  if (!value) {
    return kind.expected;
  }
  options.*member = std::move(*value);
  return std::nullopt;
}

// Sets the member to `value`.
template <auto member, auto value>
Store store_constant(RunnerOptions& options, std::string_view /*unused*/) {
  options.*member = value;
  return std::nullopt;
}

Store store_skip(RunnerOptions& options, std::string_view text) {
  options.skip.emplace_back(text);
  return std::nullopt;
}

using enum OptionReach;

constexpr RunnerOption kOptions[] = {
    {"--exact", "", "", "FILTERs and skips must equal a case's whole name", kSelection,
     store_constant<&RunnerOptions::exact, true>},
    {"--skip", "", "FILTER", "leave out the cases whose names contain FILTER (repeatable)",
     kSelection, store_skip},
    {"--list", "", "", "list the selected cases instead of running them", kSelection,
     store_constant<&RunnerOptions::list, true>},
    {"--test-threads", "", "N",
     "run up to N cases at once, 1 to 1024 (default: one per\n"
     "processor)",
     kRun, store_value<&RunnerOptions::test_threads, kThreadCount>},
    {"--hook-timeout", "", "SECS",
     "end a run of the tool under test that takes longer than SECS\n"
     "seconds, failing its case (default: no limit)",
     kRun, store_value<&RunnerOptions::hook_timeout, kWholeSeconds>},
    {"--repeat", "", "N", "run the selected cases N times over (default: 1)", kRun,
     store_value<&RunnerOptions::repeat, kPositiveInteger>},
    {"--ignored", "", "", "run only the ignored cases", kSelection,
     store_constant<&RunnerOptions::run_ignored, RunIgnored::kOnly>},
    {"--include-ignored", "", "", "run the ignored cases as well", kSelection,
     store_constant<&RunnerOptions::run_ignored, RunIgnored::kAlso>},
    {"--outside-home", "", "MODE",
     "list after each case what its tool reached outside its home:\n"
     "{}; fail also fails such a case (default: off)",
     kRun, store_value<&RunnerOptions::outside_home, kOutsideHomeMode>,
     kNameList<kOutsideHomeNames, true>.view()},
    {"--keep-home", "", "",
     "keep a failing case's temporary home for a rerun by hand, and\n"
     "print its path",
     kRun, store_constant<&RunnerOptions::keep_home, true>},
    {"--quiet", "-q", "", "terse report: one character per case", kRun,
     store_constant<&RunnerOptions::format, ReportFormat::kTerse>},
    {"--format", "", "FORMAT", "report format: {}", kRun,
     store_value<&RunnerOptions::format, kFormatName>, kNameList<kFormatNames, true>.view()},
    {"--junit", "", "FILE", "also write a JUnit XML report of the run to FILE", kRun,
     store_value<&RunnerOptions::junit_file, kFilePath>},
    {"--junit-name", "", "NAME",
     "name the JUnit report's testsuites and its testcases' classname\n"
     "NAME, to tell apart the reports of several runs (default: the\n"
     "program's name)",
     kRun, store_value<&RunnerOptions::junit_name, kReportName>},
    {"--color", "", "WHEN",
     "colour the verdicts: {}; auto colours on a\n"
     "terminal whose TERM is not dumb, or anywhere when CLICOLOR_FORCE\n"
     "or FORCE_COLOR is set (not 0), never when NO_COLOR is set; JSON\n"
     "and JUnit are never coloured (default: auto)",
     kRun, store_value<&RunnerOptions::color, kColorChoice>, kNameList<kColorNames, true>.view()},
    {"--help", "-h", "", "print this help and exit", kSelection,
     store_constant<&RunnerOptions::help, true>},
    {"--version", "", "", "print the suite's name and version and exit", kSelection,
     store_constant<&RunnerOptions::version, true>},
};

// Whether the names rule ("a|b|c") of the run option `name` lists `names` in their order, and
// says them as the runner's error does.
template <const auto& names>
constexpr bool names_agree(std::string_view name) {
  const RunOptionRule row = run_option_rule(name);
  std::string_view rest = row.rule;
  for (const auto& entry : names) {
    if (!rest.starts_with(entry.name)) {
      return false;
    }
    rest.remove_prefix(entry.name.size());
    if (!rest.empty() && rest.front() == '|') {
      rest.remove_prefix(1);
    }
  }
  return rest.empty() && row.expected == kNameList<names, false>.view();
}

static_assert(names_agree<kFormatNames>("--format"), "run_options.def lists other formats");
static_assert(names_agree<kColorNames>("--color"), "run_options.def lists other colour modes");
static_assert(names_agree<kOutsideHomeNames>("--outside-home"),
              "run_options.def lists other modes of --outside-home");

// Whether run_options.def lists exactly the run options of kOptions but --junit (which the CMake
// helper passes itself), with their short names, flags as flags.
constexpr bool rules_cover_the_run_options() {
  std::size_t run_options = 0;
  for (const RunnerOption& option : kOptions) {
    if (option.reach != kRun || option.name == "--junit") {
      continue;
    }
    ++run_options;
    const RunOptionRule row = run_option_rule(option.name);
    if (row.short_name != option.short_name || (row.rule == "flag") != option.value_name.empty() ||
        (row.rule == "flag") != row.expected.empty()) {
      return false;
    }
  }
  return run_options == std::size(kRunOptionRules);
}

static_assert(rules_cover_the_run_options(),
              "run_options.def and kOptions disagree on the run options or their flags");

// The option named `name`, long or short; null for none.
const RunnerOption* find_option(std::string_view name) {
  for (const RunnerOption& option : kOptions) {
    if (name == option.name || (!option.short_name.empty() && name == option.short_name)) {
      return &option;
    }
  }
  return nullptr;
}

class Parser {
 public:
  explicit Parser(std::span<const std::string_view> args) : args_(args) {}

  std::variant<RunnerOptions, OptionsError> parse() {
    // The two ways of asking for ignored cases exclude each other; said once the whole line has
    // been read, so that a mistyped option later on is said first.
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
      const SplitOption given = split_long_option(arg);
      const RunnerOption* option = find_option(given.name);
      if (option == nullptr) {
        return OptionsError{"unknown option: " + std::string(arg)};
      }
      std::string_view value;
      if (option->value_name.empty()) {
        if (given.value) {
          return OptionsError{"option " + std::string(given.name) + " takes no value"};
        }
      } else if (const auto taken = take_value(given)) {
        value = *taken;
      } else {
        return OptionsError{"missing value for " + std::string(given.name)};
      }
      if (const Store expected = option->store(options_, value)) {
        return OptionsError{"invalid value for " + std::string(given.name) + ": " + quoted(value) +
                            " (expected " + std::string(*expected) + ")"};
      }
      only_ignored = only_ignored || option->name == "--ignored";
      also_ignored = also_ignored || option->name == "--include-ignored";
    }
    if (only_ignored && also_ignored) {
      return OptionsError{"--ignored and --include-ignored cannot be used together"};
    }
    return std::move(options_);
  }

 private:
  // The value after '=' or, failing that, the next argument taken whole.
  std::optional<std::string_view> take_value(const SplitOption& option) {
    if (option.value) {
      return option.value;
    }
    if (next_ < args_.size()) {
      return args_[next_++];
    }
    return std::nullopt;
  }

  std::span<const std::string_view> args_;
  std::size_t next_ = 0;
  RunnerOptions options_;
};

// Where the help's texts begin, after the options.
constexpr std::size_t kHelpColumn = 22;

// One entry of the help: `label` indented by two, then `help`, each of its lines at kHelpColumn.
void add_help_entry(std::string& text, std::string_view label, std::string_view help) {
  std::string line = "  ";
  line += label;
  line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
  text += line;
  for (const char c : help) {
    text += c;
    if (c == '\n') {
      text.append(kHelpColumn, ' ');
    }
  }
  text += '\n';
}

}  // namespace

std::variant<RunnerOptions, OptionsError> parse_runner_options(
    std::span<const std::string_view> args) {
  return Parser(args).parse();
}

std::span<const RunnerOption> runner_option_table() noexcept {
  return kOptions;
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

std::string_view outside_home_mode_name(OutsideHomeMode mode) noexcept {
  for (const auto& entry : kOutsideHomeNames) {
    if (entry.value == mode) {
      return entry.name;
    }
  }
  return {};
}

std::string runner_usage(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text +=
      " [OPTIONS] [FILTER...]\n"
      "\n"
      "Runs the cases whose names contain any FILTER, or every case when no FILTER is given.\n"
      "\n"
      "Options:\n";
  for (const RunnerOption& option : kOptions) {
    std::string label;
    if (!option.short_name.empty()) {
      label += option.short_name;
      label += ", ";
    }
    label += option.name;
    if (!option.value_name.empty()) {
      label += ' ';
      label += option.value_name;
    }
    std::string help(option.help);
    if (const std::size_t at = help.find("{}"); at != std::string::npos) {
      help.replace(at, 2, option.choices);
    }
    add_help_entry(text, label, help);
  }
  add_help_entry(text, "--", "take every later argument as a FILTER");
  return text;
}

}  // namespace platform
