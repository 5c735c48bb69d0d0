/*
 * Checks the runner's command-line parser, its help text and its colour decision through the
 * public functions alone. Parsing is covered twice: by a hand-written table of command lines, and
 * by arguments built from the rules in run_options.def, so that parser and rule file cannot drift
 * apart. The hand-written rows hold either a complete set of expected options or a part of the
 * reason for refusal. Options are compared through a text rendering, which also serves as the
 * failure message. The tests share no mutable state and can run in any order.
 */
#include "platform/runner/runner_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {
namespace {

// A readable rendering, so that a mismatch shows which field differs.
std::string describe(const RunnerOptions& options) {
  // Two option sets count as equal here when their renderings match, so a field that is not
  // written below is not compared. A field added to RunnerOptions has to be added here too.
  std::ostringstream text;
  text << "filters=[";
  for (const std::string& filter : options.filters) {
    // The quotes make an empty entry visible: the skip list {""} renders as [''  ], while an empty
    // list renders as [].
    text << "'" << filter << "' ";
  }
  text << "] skip=[";
  for (const std::string& skip : options.skip) {
    text << "'" << skip << "' ";
  }
  // Scoped enums have no stream output of their own, so they are cast and appear as their position
  // in the declaration: RunIgnored::kOnly prints as 1.
  text << "] exact=" << options.exact << " list=" << options.list << " help=" << options.help
       << " version=" << options.version << " keep_home=" << options.keep_home
       << " run_ignored=" << static_cast<int>(options.run_ignored)
       << " format=" << static_cast<int>(options.format)
       << " color=" << static_cast<int>(options.color) << " test_threads=";
  // An unset optional gets a word instead of a number, which keeps "no choice made" apart from
  // every explicit thread count.
  if (options.test_threads) {
    text << *options.test_threads;
  } else {
    text << "default";
  }
  text << " hook_timeout=";
  if (options.hook_timeout) {
    text << options.hook_timeout->count() << "s";
  } else {
    text << "none";
  }
  text << " repeat=" << options.repeat << " junit=" << options.junit_file.value_or("none")
       << " junit_name=" << options.junit_name.value_or("none")
       << " outside_home=" << static_cast<int>(options.outside_home);
  return text.str();
}

// Builds an expected value from the defaults plus what `change` sets. A row therefore names only
// the fields its command line touches, and the comparison still checks that parsing left the
// others at their defaults. The parameter is a plain function pointer, so the lambdas passed in
// cannot capture.
RunnerOptions with(void (*change)(RunnerOptions&)) {
  RunnerOptions options;
  change(options);
  return options;
}

// One command line and its outcome. `expected` decides which kind of row it is: when set, parsing
// must succeed and `reason` is not looked at; when nullopt, parsing must fail.
struct ParseRow {
  // These are views, so whatever they point at has to outlive the table; the rows use string
  // literals, which last for the whole program.
  std::vector<std::string_view> args;
  // Set for a valid command line.
  std::optional<RunnerOptions> expected;
  // For an invalid one: text the reason must contain.
  std::string reason;
};

// Valid command lines and refused ones share the table. Where a row gives only the start of a
// message, the part in parentheses is already pinned by another row of the same option.
const std::vector<ParseRow>& parse_rows() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<ParseRow> rows = {
      {{}, RunnerOptions{}, ""},
      {{"alpha", "beta"},
       with([](RunnerOptions& o) {
         // Order matters: the rendering lists filters as they are stored, so they must come out in
         // command-line order.
         o.filters = {"alpha", "beta"};
       }),
       ""},
      {{"-"}, with([](RunnerOptions& o) { o.filters = {"-"}; }), ""},
      {{"--exact", "alpha"},
       with([](RunnerOptions& o) {
         // The flag takes no value, so the word after it is a filter and not its argument.
         o.exact = true;
         o.filters = {"alpha"};
       }),
       ""},
      {{"--skip", "x", "--skip=y", "z"},
       with([](RunnerOptions& o) {
         // A repeated --skip adds to the list, in both spellings. The single-valued options
         // differ: a later --format, --color or --outside-home replaces the earlier one.
         o.skip = {"x", "y"};
         o.filters = {"z"};
       }),
       ""},
      // A value is taken whole, even when it looks like an option.
      {{"--skip", "--list"}, with([](RunnerOptions& o) { o.skip = {"--list"}; }), ""},
      {{"--skip="}, with([](RunnerOptions& o) { o.skip = {""}; }), ""},
      {{"--list"}, with([](RunnerOptions& o) { o.list = true; }), ""},
      {{"--test-threads", "3"}, with([](RunnerOptions& o) { o.test_threads = 3; }), ""},
      {{"--test-threads=8"}, with([](RunnerOptions& o) { o.test_threads = 8; }), ""},
      {{"--test-threads=1024"}, with([](RunnerOptions& o) { o.test_threads = 1024; }), ""},
      {{"--ignored"}, with([](RunnerOptions& o) { o.run_ignored = RunIgnored::kOnly; }), ""},
      {{"--include-ignored"},
       with([](RunnerOptions& o) { o.run_ignored = RunIgnored::kAlso; }),
       ""},
      {{"-q"}, with([](RunnerOptions& o) { o.format = ReportFormat::kTerse; }), ""},
      {{"--quiet"}, with([](RunnerOptions& o) { o.format = ReportFormat::kTerse; }), ""},
      {{"--format", "json"}, with([](RunnerOptions& o) { o.format = ReportFormat::kJson; }), ""},
      {{"--format=terse"}, with([](RunnerOptions& o) { o.format = ReportFormat::kTerse; }), ""},
      {{"-q", "--format=pretty"}, RunnerOptions{}, ""},
      {{"--color", "always"}, with([](RunnerOptions& o) { o.color = ColorMode::kAlways; }), ""},
      {{"--color=never"}, with([](RunnerOptions& o) { o.color = ColorMode::kNever; }), ""},
      {{"--color=never", "--color", "auto"}, RunnerOptions{}, ""},
      {{"-h"}, with([](RunnerOptions& o) { o.help = true; }), ""},
      {{"--help"}, with([](RunnerOptions& o) { o.help = true; }), ""},
      {{"--version"}, with([](RunnerOptions& o) { o.version = true; }), ""},
      {{"--keep-home", "alpha"},
       with([](RunnerOptions& o) {
         o.keep_home = true;
         o.filters = {"alpha"};
       }),
       ""},
      {{"--format=junit"}, with([](RunnerOptions& o) { o.format = ReportFormat::kJunit; }), ""},
      {{"-q", "--format", "junit"},
       with([](RunnerOptions& o) { o.format = ReportFormat::kJunit; }),
       ""},
      // The console report stays as chosen; the file gets JUnit besides.
      {{"-q", "--junit", "out.xml"},
       with([](RunnerOptions& o) {
         o.format = ReportFormat::kTerse;
         o.junit_file = "out.xml";
       }),
       ""},
      {{"--junit=-x.xml", "--format=junit"},
       with([](RunnerOptions& o) {
         o.format = ReportFormat::kJunit;
         // With "=" the value is everything after the sign, so a file name may begin with a dash.
         o.junit_file = "-x.xml";
       }),
       ""},
      {{"--junit-name", "p.case", "--junit=r.xml"},
       with([](RunnerOptions& o) {
         o.junit_name = "p.case";
         o.junit_file = "r.xml";
       }),
       ""},
      {{"--", "--list", "-q"},
       with([](RunnerOptions& o) {
         // Everything after "--" is a filter, even text that is otherwise an option; the "--"
         // itself is not stored.
         o.filters = {"--list", "-q"};
       }),
       ""},

      {{"--frob"}, std::nullopt, "unknown option: --frob"},
      {{"alpha", "-x"}, std::nullopt, "unknown option: -x"},
      {{"-qh"}, std::nullopt, "unknown option: -qh"},
      {{"--list=yes"}, std::nullopt, "option --list takes no value"},
      {{"--test-threads"}, std::nullopt, "missing value for --test-threads"},
      {{"--skip"}, std::nullopt, "missing value for --skip"},
      {{"--format"}, std::nullopt, "missing value for --format"},
      {{"--junit"}, std::nullopt, "missing value for --junit"},
      {{"--junit="}, std::nullopt, "invalid value for --junit: ''"},
      {{"--junit-name="},
       std::nullopt,
       "invalid value for --junit-name: '' (expected a name that is not empty)"},
      {{"--test-threads=0"},
       std::nullopt,
       "invalid value for --test-threads: '0' (expected a whole number from 1 to 1024)"},
      {{"--test-threads", "x"},
       std::nullopt,
       "invalid value for --test-threads: 'x' (expected a whole number from 1 to 1024)"},
      // Past the range, also where a 32-bit count would wrap to a small one.
      {{"--test-threads=1025"},
       std::nullopt,
       "invalid value for --test-threads: '1025' (expected a whole number from 1 to 1024)"},
      {{"--test-threads=4294967297"},
       std::nullopt,
       "invalid value for --test-threads: '4294967297' (expected a whole number from 1 to 1024)"},
      {{"--test-threads=18446744073709551615"},
       std::nullopt,
       "invalid value for --test-threads: '18446744073709551615'"},
      {{"--test-threads=-1"}, std::nullopt, "invalid value for --test-threads: '-1'"},
      {{"--test-threads=+3"}, std::nullopt, "invalid value for --test-threads: '+3'"},
      {{"--test-threads=3x"}, std::nullopt, "invalid value for --test-threads: '3x'"},
      {{"--test-threads= 3"}, std::nullopt, "invalid value for --test-threads: ' 3'"},
      {{"--test-threads="}, std::nullopt, "invalid value for --test-threads: ''"},
      {{"--test-threads=18446744073709551616"},
       std::nullopt,
       "invalid value for --test-threads: '18446744073709551616'"},
      {{"--format=xml"},
       std::nullopt,
       "invalid value for --format: 'xml' (expected pretty, terse, json or junit)"},
      {{"--version=1"}, std::nullopt, "option --version takes no value"},
      {{"--keep-home=yes"}, std::nullopt, "option --keep-home takes no value"},
      {{"--hook-timeout", "5"},
       with([](RunnerOptions& o) { o.hook_timeout = std::chrono::seconds(5); }),
       ""},
      {{"--hook-timeout=1000000"},
       with([](RunnerOptions& o) { o.hook_timeout = std::chrono::seconds(1'000'000); }),
       ""},
      {{"--repeat", "200"}, with([](RunnerOptions& o) { o.repeat = 200; }), ""},
      {{"--repeat=1"}, RunnerOptions{}, ""},
      {{"--hook-timeout"}, std::nullopt, "missing value for --hook-timeout"},
      {{"--hook-timeout=0"},
       std::nullopt,
       "invalid value for --hook-timeout: '0' (expected whole seconds from 1 to 1000000)"},
      {{"--hook-timeout=1.5"}, std::nullopt, "invalid value for --hook-timeout: '1.5'"},
      {{"--hook-timeout=2s"}, std::nullopt, "invalid value for --hook-timeout: '2s'"},
      {{"--hook-timeout=-1"}, std::nullopt, "invalid value for --hook-timeout: '-1'"},
      {{"--hook-timeout=1000001"}, std::nullopt, "invalid value for --hook-timeout: '1000001'"},
      {{"--repeat"}, std::nullopt, "missing value for --repeat"},
      {{"--repeat=0"},
       std::nullopt,
       "invalid value for --repeat: '0' (expected a positive integer)"},
      {{"--repeat=x"}, std::nullopt, "invalid value for --repeat: 'x'"},
      {{"--color"}, std::nullopt, "missing value for --color"},
      {{"--color=yes"},
       std::nullopt,
       "invalid value for --color: 'yes' (expected auto, always or never)"},
      {{"--color="}, std::nullopt, "invalid value for --color: ''"},
      {{"--color", "ALWAYS"}, std::nullopt, "invalid value for --color: 'ALWAYS'"},
      {{"--outside-home", "report"},
       with([](RunnerOptions& o) { o.outside_home = OutsideHomeMode::kReport; }),
       ""},
      {{"--outside-home=fail"},
       with([](RunnerOptions& o) { o.outside_home = OutsideHomeMode::kFail; }),
       ""},
      {{"--outside-home=fail", "--outside-home", "off"}, RunnerOptions{}, ""},
      {{"--outside-home"}, std::nullopt, "missing value for --outside-home"},
      {{"--outside-home=warn"},
       std::nullopt,
       "invalid value for --outside-home: 'warn' (expected off, report or fail)"},
      {{"--outside-home", "Report"}, std::nullopt, "invalid value for --outside-home: 'Report'"},
      {{"--ignored", "--include-ignored"},
       std::nullopt,
       "--ignored and --include-ignored cannot be used together"},
  };
  return rows;
}

// Names the row in a failure. Each argument gets its own brackets, so an argument holding a space,
// such as [--test-threads= 3], cannot be mistaken for two.
std::string row_label(const ParseRow& row) {
  std::string label = "args:";
  for (std::string_view arg : row.args) {
    label += " [";
    label += arg;
    label += "]";
  }
  return label;
}

// Runs each row through the parser and checks the alternative it returns. An ASSERT that fails
// leaves the whole test, so later rows are then not tried; a failed EXPECT lets the loop go on.
TEST(ParseRunnerOptions, TableOfCommandLines) {
  for (const ParseRow& row : parse_rows()) {
    SCOPED_TRACE(row_label(row));
    const auto parsed = parse_runner_options(row.args);
    if (row.expected) {
      const auto* options = std::get_if<RunnerOptions>(&parsed);
      // The streamed part is evaluated only when the assertion fails. The variant then holds the
      // error, so this std::get does not throw.
      ASSERT_NE(options, nullptr) << std::get<OptionsError>(parsed).reason;
      EXPECT_EQ(describe(*options), describe(*row.expected));
    } else {
      const auto* error = std::get_if<OptionsError>(&parsed);
      ASSERT_NE(error, nullptr) << "parsed as " << describe(std::get<RunnerOptions>(parsed));
      // A substring is enough here, which is what lets rows leave out the end of a message. The
      // test over run_options.def compares whole messages.
      EXPECT_THAT(error->reason, testing::HasSubstr(row.reason));
      EXPECT_EQ(error->reason.find('\n'), std::string::npos) << "a reason is one line";
    }
  }
}

TEST(RunnerUsage, NamesTheProgramAndEveryOption) {
  const std::string usage = runner_usage("suite_bin");
  EXPECT_THAT(usage, testing::StartsWith("Usage: suite_bin "));
  // Most entries are bare names, but the last is a complete help entry: it also fixes the column,
  // the line break and the listed default, so rewording or realigning that entry fails here.
  for (const char* option :
       {"--exact", "--skip", "--list", "--test-threads", "--ignored", "--include-ignored",
        "--quiet", "--format", "--color", "--help", "--hook-timeout", "--repeat", "--version",
        "--keep-home", "junit", "--junit",
        "--outside-home MODE list after each case what its tool reached outside its home:\n"
        "                      off, report or fail; fail also fails such a case (default: "
        "off)\n"}) {
    EXPECT_THAT(usage, testing::HasSubstr(option));
  }
}

// The names an enumerated option takes are listed from the parser's own table, each note after
// its name and the help's lines kept where they break.
TEST(RunnerUsage, ListsTheNamesAnOptionTakesWithTheirNotes) {
  const std::string usage = runner_usage("suite_bin");
  // The expected text includes the padding and line breaks. The second entry stops at a comma
  // because only the beginning of that option's text is checked.
  for (const char* entry :
       {"  --format FORMAT     report format: pretty, terse, json (one event per line) or\n"
        "                      junit (one JUnit XML report at the end)\n",
        "  --color WHEN        colour the verdicts: auto, always or never; auto colours on a\n"
        "                      terminal whose TERM is not dumb,"}) {
    EXPECT_THAT(usage, testing::HasSubstr(entry));
  }
}

// The rows of run_options.def, which the CMake helper checks EXTRA_ARGS by
// (cmake/ExtraArgsRulesTest.cmake): the runner must refuse what breaks a row's rule with the
// row's text, as the helper does, and take what keeps it.
struct RunOptionRow {
  std::string_view name;
  std::string_view short_name;
  // Takes one of four forms: "flag", a range written low..high or low.. without an upper end,
  // names separated by '|', or "text".
  std::string_view rule;
  // The words a refusal puts after "expected" in its parentheses.
  std::string_view expected;
};
// Each APICK_RUN_OPTION entry of the included file expands to one braced initializer with its
// trailing comma. The macro's parameters must stay in the order of the struct's fields, and it is
// undefined afterwards so that it does not leak into later code.
constexpr RunOptionRow kRunOptionRows[] = {
#define APICK_RUN_OPTION(name, short_name, rule, expected) {name, short_name, rule, expected},
#include "run_options.def"
#undef APICK_RUN_OPTION
};

// Derives from each rule some values that must parse and some that must be refused, then tries
// them all. Ranges are probed at their ends and just beyond them.
TEST(RunnerOptionTable, RefusesWhatRunOptionsDefRefusesWithItsText) {
  for (const RunOptionRow& row : kRunOptionRows) {
    const std::string name(row.name);
    std::vector<std::string> good;
    std::vector<std::string> bad;
    const std::string rule(row.rule);
    if (rule == "flag") {
      // One empty value makes the loop over `good` run once with the bare name. `bad` stays empty,
      // because a value given to a flag is refused with a different message, which the table of
      // command lines covers.
      good.emplace_back();
    } else if (const std::size_t dots = rule.find(".."); dots != std::string::npos) {
      // For a rule of "1..1024", `dots` is 1 and `low` is 1; good becomes 1 and 1024, bad becomes
      // 0, 1x, -1, " 1" and 1025. The lower end must be at least 1, since `low - 1` is unsigned
      // and would wrap at zero.
      const std::size_t low = std::stoul(rule.substr(0, dots));
      good.push_back(std::to_string(low));
      bad = {std::to_string(low - 1), "1x", "-1", " 1"};
      // False for an open range: "1.." has size 3 and `dots` + 2 is 3, so no upper end is read or
      // probed.
      if (dots + 2 < rule.size()) {
        const std::size_t high = std::stoul(rule.substr(dots + 2));
        good.push_back(std::to_string(high));
        bad.push_back(std::to_string(high + 1));
      }
    } else if (rule.find('|') != std::string::npos) {
      std::size_t from = 0;
      // Splits at the bars. For "a|b", the first pass takes "a" and moves `from` to 2; the second
      // finds no bar, uses the size 3 as the end, takes "b" and sets `from` to 4, which ends the
      // loop.
      for (std::size_t bar = rule.find('|'); from <= rule.size(); bar = rule.find('|', from)) {
        if (bar == std::string::npos) {
          bar = rule.size();
        }
        good.push_back(rule.substr(from, bar - from));
        from = bar + 1;
      }
      // An unknown name, a real name with a letter added, and the whole list with its bars: a
      // parser that matched only prefixes or searched within the list would accept one of them.
      bad = {"x", good.front() + "x", rule};
    } else {
      // A new form of rule needs its own branch above; until then it stops the test here instead
      // of passing unchecked.
      ASSERT_EQ(rule, "text") << name;
      good.emplace_back("name");
      // The empty string is the one value a "text" option must refuse.
      bad.emplace_back();
    }
    for (const std::string& value : good) {
      const std::string arg = rule == "flag" ? name : name + "=" + value;
      // The view borrows from `arg`, which lives until the end of this iteration and so outlasts
      // the call.
      const std::string_view args[] = {arg};
      const auto parsed = parse_runner_options(args);
      EXPECT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << arg;
    }
    for (const std::string& value : bad) {
      const std::string arg = name + "=" + value;
      const std::string_view args[] = {arg};
      const auto parsed = parse_runner_options(args);
      // Must be an ASSERT, because the std::get below would throw if the value had been accepted.
      ASSERT_TRUE(std::holds_alternative<OptionsError>(parsed)) << arg;
      // Compares the complete message, for example: invalid value for --repeat: '0' (expected a
      // positive integer).
      EXPECT_EQ(std::get<OptionsError>(parsed).reason, "invalid value for " + name + ": '" + value +
                                                           "' (expected " +
                                                           std::string(row.expected) + ")");
    }
  }
}

// Each row pairs a mode, a terminal state and an environment with the expected answer. The rows
// with an explicit mode set everything else against it, to show that it is ignored.
TEST(UseColor, OnlyAutoLooksAtTheTerminalAndTheEnvironment) {
  // A named nullopt that keeps the positional environment rows readable; an environment of {}
  // leaves all four variables unset.
  const std::optional<std::string> unset;
  const struct {
    ColorMode mode;
    bool is_terminal;
    ColorEnvironment env;  // TERM, NO_COLOR, CLICOLOR_FORCE, FORCE_COLOR
    bool expected;
  } rows[] = {
      {ColorMode::kAuto, true, {}, true},
      {ColorMode::kAuto, true, {"xterm-256color", unset, unset, unset}, true},
      // A pipe or a file gets no escape codes.
      {ColorMode::kAuto, false, {}, false},
      // A terminal that says it cannot show them neither.
      {ColorMode::kAuto, true, {"dumb", unset, unset, unset}, false},
      // An empty NO_COLOR counts as unset; any other value turns colour off, even "0".
      {ColorMode::kAuto, true, {unset, "", unset, unset}, true},
      {ColorMode::kAuto, true, {unset, "1", unset, unset}, false},
      {ColorMode::kAuto, true, {unset, "0", unset, unset}, false},
      // Forcing colours a pipe and a dumb terminal.
      {ColorMode::kAuto, false, {unset, unset, "1", unset}, true},
      {ColorMode::kAuto, false, {unset, unset, unset, "true"}, true},
      {ColorMode::kAuto, true, {"dumb", unset, unset, "3"}, true},
      // Empty or "0" forces nothing.
      {ColorMode::kAuto, false, {unset, unset, "0", ""}, false},
      {ColorMode::kAuto, false, {unset, unset, "", "0"}, false},
      // NO_COLOR wins over forcing.
      {ColorMode::kAuto, true, {unset, "1", "1", "1"}, false},
      // An explicit choice wins over all of it.
      {ColorMode::kAlways, false, {"dumb", "1", unset, unset}, true},
      {ColorMode::kNever, true, {unset, unset, "1", "1"}, false},
  };
  for (const auto& row : rows) {
    // The inputs are printed on failure because the rows have no names. "(unset)" keeps a missing
    // variable apart from an empty one, which prints as nothing.
    EXPECT_EQ(use_color(row.mode, row.is_terminal, row.env), row.expected)
        << "mode=" << static_cast<int>(row.mode) << " terminal=" << row.is_terminal
        << " TERM=" << row.env.term.value_or("(unset)")
        << " NO_COLOR=" << row.env.no_color.value_or("(unset)")
        << " CLICOLOR_FORCE=" << row.env.clicolor_force.value_or("(unset)")
        << " FORCE_COLOR=" << row.env.force_color.value_or("(unset)");
  }
}

}  // namespace
}  // namespace platform
