// The real suite's machine-readable and coloured reports, read back as a consumer reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "json_reader.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using namespace std::string_literals;

using e2e::kClear;
using e2e::kHandoff;
using e2e::kOrlume;
using e2e::kStartup;

const std::string kLeak = "first\r\n<vtl-live-auto-pick>\0x\n"s;

// Answers a clean start-up and a clear correctly, but emits the tag, after a CR LF and before a
// NUL byte, where it must stay silent: the wrapper agent and the hand-off child.
const e2e::FakeTool kLeakyTool = {.orlume = e2e::FakeScript().out(kLeak),
                                  .handoff = e2e::FakeScript().out(kLeak)};

class SuiteReport : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  std::vector<platform::EnvChange> env() const {
    return e2e::fake_env(kLeakyTool, {{e2e::kTempFolderVar, tmp_}});
  }

  e2e::SuiteRun run(std::vector<std::string> args) {
    return e2e::run_suite(std::move(args), env());
  }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = platform::join_path(dir_.path(), "tmp");
};

// A member that must be there; throws otherwise, so that the test fails rather than crashes.
const yurn::JsonValue& member(const yurn::JsonValue& object, const std::string& name) {
  const yurn::JsonValue* value = object.find(name);
  if (value == nullptr) {
    throw std::runtime_error("no member '" + name + "' in the event at offset " +
                             std::to_string(object.offset));
  }
  return *value;
}

TEST_F(SuiteReport, EveryJsonLineParsesAndCarriesTheExactMessages) {
  const e2e::SuiteRun run = this->run({"--format", "json", "--test-threads", "2"});
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  ASSERT_FALSE(run.out.empty());
  ASSERT_EQ(run.out.back(), '\n') << "the last event must end its line";

  std::vector<yurn::JsonValue> events;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // One event per line: a raw line break or control character in a message would break the
    // line apart, and the reader refuses both.
    try {
      events.push_back(yurn::parse_json(line));
    } catch (const yurn::JsonParseError& error) {
      ADD_FAILURE() << error.what() << " in line: " << line;
    }
  }
  ASSERT_EQ(events.size(), 1u + 2u * 4u + 1u) << run.out;

  const yurn::JsonValue& first = events.front();
  EXPECT_EQ(member(first, "type").text, "suite");
  EXPECT_EQ(member(first, "event").text, "started");
  EXPECT_EQ(member(first, "test_count").text, "4");

  const std::map<std::string, std::optional<std::string>> expected = {
      {kClear, std::nullopt},
      {kStartup, std::nullopt},
      {kOrlume, "orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:\n" + kLeak},
      {kHandoff,
       "YURN_HANDOFF_CHILD=1 must reject <vtl-live-auto-pick> emission; got stdout:\n" + kLeak},
  };
  std::map<std::string, int> started;
  std::map<std::string, std::optional<std::string>> finished;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const yurn::JsonValue& event = events[i];
    EXPECT_EQ(member(event, "type").text, "test");
    const std::string& name = member(event, "name").text;
    const std::string& kind = member(event, "event").text;
    if (kind == "started") {
      EXPECT_EQ(finished.count(name), 0u) << name << " started after it finished";
      ++started[name];
    } else if (kind == "ok") {
      EXPECT_EQ(event.find("message"), nullptr) << name;
      finished[name] = std::nullopt;
    } else if (kind == "failed") {
      finished[name] = member(event, "message").text;
    } else {
      ADD_FAILURE() << "unexpected event " << kind << " for " << name;
    }
  }
  EXPECT_EQ(finished, expected);
  for (const auto& [name, count] : started) {
    EXPECT_EQ(count, 1) << name;
  }
  EXPECT_EQ(started.size(), 4u);

  const yurn::JsonValue& last = events.back();
  EXPECT_EQ(member(last, "type").text, "suite");
  EXPECT_EQ(member(last, "event").text, "failed");
  EXPECT_EQ(member(last, "passed").text, "2");
  EXPECT_EQ(member(last, "failed").text, "2");
  EXPECT_EQ(member(last, "ignored").text, "0");
  EXPECT_EQ(member(last, "filtered_out").text, "0");
  const yurn::JsonValue& exec_time = member(last, "exec_time");
  EXPECT_TRUE(exec_time.is_string() && exec_time.text.ends_with("s")) << exec_time.text;
}

// The script utility runs a command on a pseudo-terminal of its own, which is the only way to
// show the suite a terminal from here. Windows has none to give, so there only the rows that
// pipe the report run.
constexpr const char* kScript = "/usr/bin/script";

struct ColorRow {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> no_color;
  bool on_terminal;
  bool coloured;
  // Beyond TERM=xterm with CLICOLOR_FORCE and FORCE_COLOR unset, which every row starts from.
  std::vector<platform::EnvChange> more_env = {};
};

// A temporary folder and a report file named beyond ASCII, as a user named Jos\u00e9 has them: on
// Windows the names must reach the system in UTF-16, from the command line and the environment
// alike, never through the narrow code page.
TEST_F(SuiteReport, JunitFilesGoWhereNamesBeyondAsciiSay) {
  const std::string tmp = platform::join_path(dir_.path(), "tmp \xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC");
  platform::create_directory(tmp);
  const std::string report =
      platform::join_path(dir_.path(), "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC.xml");
  std::vector<platform::EnvChange> changes = {{e2e::kTempFolderVar, tmp}};
#ifdef _WIN32
  changes.push_back({"TEMP", tmp});
#endif
  // The console's JUnit report goes through the temporary folder, the file's straight to it.
  const e2e::SuiteRun run =
      e2e::run_suite({"--format", "junit", "--junit", report}, e2e::fake_env(kLeakyTool, changes));
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  // A runner that could not make its files reports that as an error in the document.
  EXPECT_NE(run.out.find("<testsuites name=\"auto_pick_integration\" tests=\"4\" failures=\"2\" "
                         "errors=\"0\""),
            std::string::npos)
      << run.out << run.err;
  ASSERT_EQ(platform::file_kind(report), platform::FileKind::kRegular) << run.err;
  EXPECT_NE(platform::read_file(report).find("tests=\"4\" failures=\"2\" errors=\"0\""),
            std::string::npos)
      << platform::read_file(report);
  EXPECT_TRUE(e2e::directory_entries(tmp).empty()) << "the report's own files are gone";
}

// On a terminal the pretty report also ends, after the failure message, whatever modes the
// tool's bytes left on; piped, or on a dumb terminal, it carries the message and nothing more.
TEST_F(SuiteReport, ColoursVerdictsOnlyWhenAskedOrOnATerminalWithoutNoColor) {
  const ColorRow rows[] = {
      {"always, piped, NO_COLOR set", {"--color=always"}, "1", false, true},
      {"never, on a terminal", {"--color", "never"}, std::nullopt, true, false},
      {"auto, piped", {}, std::nullopt, false, false},
      {"auto, on a terminal", {}, std::nullopt, true, true},
      {"auto, on a terminal, NO_COLOR set", {"--color=auto"}, "1", true, false},
      {"auto, on a terminal, NO_COLOR empty", {}, "", true, true},
      {"always, JSON", {"--color=always", "--format=json"}, std::nullopt, false, false},
      {"auto, on a dumb terminal", {}, std::nullopt, true, false, {{"TERM", "dumb"}}},
      {"auto, piped, CLICOLOR_FORCE set", {}, std::nullopt, false, true, {{"CLICOLOR_FORCE", "1"}}},
      {"auto, dumb terminal, FORCE_COLOR set",
       {},
       std::nullopt,
       true,
       true,
       {{"TERM", "dumb"}, {"FORCE_COLOR", "1"}}},
      {"auto, piped, FORCE_COLOR 0", {}, std::nullopt, false, false, {{"FORCE_COLOR", "0"}}},
      {"auto, piped, forced but NO_COLOR set",
       {},
       "1",
       false,
       false,
       {{"CLICOLOR_FORCE", "1"}, {"FORCE_COLOR", "1"}}},
  };
  const bool have_script = platform::file_kind(kScript) == platform::FileKind::kRegular;
  for (const ColorRow& row : rows) {
    SCOPED_TRACE(row.label);
#ifdef _WIN32
    if (row.on_terminal) {
      continue;
    }
#endif
    if (row.on_terminal && !have_script) {
      ADD_FAILURE() << kScript << " is needed to run the suite on a terminal";
      continue;
    }
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--exact", kOrlume});
    std::vector<platform::EnvChange> env = this->env();
    env.push_back({"NO_COLOR", row.no_color});
    env = e2e::with_changes(
        env, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", std::nullopt}, {"FORCE_COLOR", std::nullopt}});
    env = e2e::with_changes(env, row.more_env);
    e2e::SuiteRun run;
    if (row.on_terminal) {
      std::string command = "exec '" APICK_SUITE_EXE "'";
      for (const std::string& arg : args) {
        command += " '" + arg + "'";
      }
      run = e2e::run_program(kScript, {"-qec", command, "/dev/null"}, env);
    } else {
      run = e2e::run_program(APICK_SUITE_EXE, args, env);
    }
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    // ST, SGR 0, G0 as ASCII, shift in.
    const std::string end_modes = "\x1b\\\x1b[0m\x1b(B\x0f";
    const std::size_t modes_ended = run.out.find(end_modes);
    // A dumb terminal has no modes to end, and would show those bytes as junk.
    const bool dumb = std::ranges::any_of(row.more_env, [](const platform::EnvChange& change) {
      return change.name == "TERM" && change.value == "dumb";
    });
    EXPECT_EQ(modes_ended != std::string::npos, row.on_terminal && !dumb) << run.out;
    // After the message and after the rerun line.
    for (std::size_t at = modes_ended; at != std::string::npos; at = run.out.find(end_modes, at)) {
      run.out.erase(at, end_modes.size());
    }
    if (row.coloured) {
      EXPECT_NE(run.out.find("test " + kOrlume + " ... \x1b[31mFAILED\x1b[0m"), std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("test result: \x1b[31mFAILED\x1b[0m. 0 passed; 1 failed;"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(kOrlume), std::string::npos) << run.out;
    }
  }
}

#ifndef _WIN32
// A tool path can carry escape bytes too, into the rerun line: on a terminal that line ends the
// modes they left on as well, so that the lines below it (a kept home, the summary) show.
TEST_F(SuiteReport, EndsTheModesOfAToolPathInTheRerunLineOnATerminal) {
  if (platform::file_kind(kScript) != platform::FileKind::kRegular) {
    GTEST_SKIP() << kScript << " is needed to run the suite on a terminal";
  }
  const std::string bin = platform::join_path(dir_.path(), "bin\x1b[8m");
  platform::create_directory(bin);
  const std::string tool = e2e::write_executable(
      platform::join_path(bin, "yurn"),
      "#!/bin/sh\nexec " + platform::shell_quote(e2e::kFakeYurn) + " \"$@\"\n");
  const std::string command = "exec '" APICK_SUITE_EXE "' --exact '" + kOrlume + "'";
  const std::string end_modes = "\x1b\\\x1b[0m\x1b(B\x0f";
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    const e2e::SuiteRun run =
        e2e::run_program(kScript, {"-qec", command, "/dev/null"},
                         e2e::with_changes(env(), {{"BUILD_EXE_yurn", tool}, {"TERM", term}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    const std::size_t rerun = run.out.find("rerun by hand: ");
    ASSERT_NE(rerun, std::string::npos) << run.out;
    const std::size_t line_end = run.out.find('\n', rerun);
    ASSERT_NE(line_end, std::string::npos) << run.out;
    std::string line = run.out.substr(rerun, line_end - rerun);
    if (line.ends_with('\r')) {
      line.pop_back();  // The terminal's own line ending.
    }
    EXPECT_NE(line.find("bin\x1b[8m"), std::string::npos) << line;
    if (std::string_view(term) == "dumb") {
      EXPECT_EQ(run.out.find(end_modes), std::string::npos) << run.out;
    } else {
      EXPECT_TRUE(line.ends_with(end_modes)) << line;
    }
  }
}
#endif

}  // namespace
