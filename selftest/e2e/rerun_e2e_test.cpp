// A failing case's report must say how to run the tool again by hand, exactly as the case ran
// it. Checked the way a person would use it: the line from the report is run with sh, and the
// tool must see the same arguments, environment, input and home as it did under the suite.

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "json_reader.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using e2e::kClear;
using e2e::kHandoff;

// Records each run into `record`, then answers every event with the auto-pick envelope, so that
// the refusal cases fail.
e2e::FakeTool recording_tool(const std::string& record) {
  const e2e::FakeScript envelope = e2e::FakeScript().out(
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>"}})"
      "\n");
  return {.each = e2e::FakeScript().record(
              record, {"YURN_HANDOFF_CHILD", "VTL_TRAMPOLINE_GUARD", "YURN_SESSION_ID",
                       "CLAUDE_CODE_TEAM_NAME", "LEFT_ALONE", "A-B", "1X", "home"}),
          .startup = envelope,
          .orlume = envelope,
          .handoff = envelope,
          .clear = envelope};
}

const yurn::JsonValue* find_member(const yurn::JsonValue& object, const std::string& name) {
  return object.find(name);
}

class RerunByHand : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  // The suite's environment: the recording tool, a temporary folder of its own, and what the
  // suite must remove for the tool.
  std::vector<platform::EnvChange> env() const {
    return e2e::fake_env(recording_tool(under_suite_), {{e2e::kTempFolderVar, tmp_},
                                                        {"YURN_HANDOFF_CHILD", "inherited"},
                                                        {"CLAUDE_CODE_TEAM_NAME", "inherited"},
                                                        {"LEFT_ALONE", "inherited"}});
  }

  // The suite's failed event for the one case it runs, with --format json and `extra` options.
  yurn::JsonValue failed_event(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--format", "json", "--exact", name};
    args.insert(args.end(), extra.begin(), extra.end());
    return failed_event_of(e2e::run_suite(args, env()));
  }

  static yurn::JsonValue failed_event_of(const e2e::SuiteRun& run) {
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      yurn::JsonValue event = yurn::parse_json(line);
      const yurn::JsonValue* kind = find_member(event, "event");
      if (kind != nullptr && kind->text == "failed") {
        return event;
      }
    }
    throw std::runtime_error("no failed event in:\n" + run.out);
  }

#ifndef _WIN32
  // Runs `line` with sh from another folder, in an environment that again holds what the line
  // must remove; returns what the tool recorded.
  std::string rerun(const std::string& line) {
    const std::string by_hand = dir_.path() + "/by_hand";
    const e2e::SuiteRun run = e2e::run_program(
        "/bin/sh", {"-c", "cd / && " + line},
        e2e::fake_env(recording_tool(by_hand), {{"YURN_HANDOFF_CHILD", "inherited"},
                                                {"CLAUDE_CODE_TEAM_NAME", "inherited"},
                                                {"LEFT_ALONE", "inherited"}}));
    EXPECT_TRUE(run.status.success()) << run.status.describe() << run.err << "\nline: " << line;
    return platform::read_file(by_hand);
  }
#endif

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = platform::join_path(dir_.path(), "tmp");
  std::string under_suite_ = platform::join_path(dir_.path(), "under_suite");
};

TEST_F(RerunByHand, KeepHomeRemovesThePassingCasesHomes) {
  const e2e::SuiteRun run =
      e2e::run_suite({"--keep-home", "--exact", "emits_auto_pick_on_clean_startup"}, env());
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
}

#ifndef _WIN32
// The line is a POSIX shell's.

TEST_F(RerunByHand, LineRunsTheToolAsTheCaseDidInAFreshHome) {
  const yurn::JsonValue event = failed_event(kHandoff, {});
  const yurn::JsonValue* line = find_member(event, "rerun");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(find_member(event, "kept_home"), nullptr) << "without --keep-home, no home is kept";
  EXPECT_EQ(line->text.rfind("home=\"$(mktemp -d)\" && ", 0), 0u) << line->text;
  // The message stays exactly the case's own.
  EXPECT_EQ(find_member(event, "message")->text,
            "YURN_HANDOFF_CHILD=1 must reject <vtl-live-auto-pick> emission; got stdout:\n"
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\","
            "\"additionalContext\":\"<vtl-live-auto-pick>\"}}\n");
  EXPECT_TRUE(e2e::directory_entries(tmp_).empty()) << "the case's home must be gone";

  const std::string under_suite = platform::read_file(under_suite_);
  EXPECT_NE(under_suite.find("YURN_HANDOFF_CHILD=1\n"), std::string::npos) << under_suite;
  EXPECT_NE(under_suite.find("CLAUDE_CODE_TEAM_NAME=unset\n"), std::string::npos);
  EXPECT_NE(under_suite.find("homes agree\nhome exists\n"), std::string::npos) << under_suite;
  EXPECT_EQ(rerun(line->text), under_suite) << line->text;
}

TEST_F(RerunByHand, KeepHomeLeavesTheClearCasesRecordForTheLine) {
  const yurn::JsonValue event = failed_event(kClear, {"--keep-home"});
  const yurn::JsonValue* line = find_member(event, "rerun");
  const yurn::JsonValue* kept = find_member(event, "kept_home");
  ASSERT_NE(line, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(platform::parent_path(kept->text), tmp_);
  EXPECT_EQ(e2e::directory_entries(tmp_),
            std::vector<std::string>{platform::file_name(kept->text)});
  EXPECT_NE(line->text.find("VTL_HOME='" + kept->text + "'"), std::string::npos) << line->text;

  const std::string under_suite = platform::read_file(under_suite_);
  EXPECT_NE(under_suite.find("live session recorded\n"), std::string::npos) << under_suite;
  EXPECT_EQ(rerun(line->text), under_suite) << line->text;
}

// The shells a person might paste the line into, where installed.
std::vector<std::string> installed_shells() {
  std::vector<std::string> found;
  for (const char* name : {"sh", "dash", "bash", "zsh"}) {
    for (const std::string folder : {"/bin/", "/usr/bin/"}) {
      if (platform::file_kind(folder + name) == platform::FileKind::kRegular) {
        found.push_back(folder + name);
        break;
      }
    }
  }
  return found;
}

// Whatever the shell, and whatever the tool's relative path or the environment's names look
// like to a shell or to env, the tool sees under the line what it saw under the suite: the
// `yurn` on PATH is a decoy, dash drops variables whose names are no shell names, and the
// line's own `home` must not replace the one the tool got.
TEST_F(RerunByHand, LineRunsWhatTheCaseRanInEachShellWithAwkwardNames) {
  const std::string work = platform::join_path(dir_.path(), "work");
  const std::string bin = platform::join_path(dir_.path(), "bin");
  platform::create_directory(work);
  platform::create_directory(platform::join_path(work, "-d"));
  platform::create_directory(bin);
  const std::string fake = platform::read_file(e2e::kFakeYurn);
  const std::string programs[] = {"yurn", "-yurn", "a=b", "-d/yurn", e2e::kFakeYurn};
  for (const std::string& program : programs) {
    if (program != e2e::kFakeYurn) {
      e2e::write_executable(platform::join_path(work, program), fake);
    }
  }
  e2e::write_executable(platform::join_path(bin, "yurn"), "#!/bin/sh\necho decoy >&2\nexit 9\n");
  const std::vector<platform::EnvChange> awkward = {
      {"A-B", "1"},
      {"1X", "two words"},
      {"home", "/users/someone"},
      {"PATH", bin + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")}};
  const std::string by_hand = dir_.path() + "/by_hand";
  for (const std::string& shell : installed_shells()) {
    for (const std::string& program : programs) {
      SCOPED_TRACE(shell + " with BUILD_EXE_yurn=" + program);
      std::vector<platform::EnvChange> suite_env = e2e::with_changes(env(), awkward);
      suite_env.push_back({"BUILD_EXE_yurn", program});
      // Started from the work folder by env, not by a shell, which could drop variables itself.
      const e2e::SuiteRun run = e2e::run_program(
          "/usr/bin/env", {"-C", work, APICK_SUITE_EXE, "--format", "json", "--exact", kHandoff},
          suite_env);
      const yurn::JsonValue event = failed_event_of(run);
      const yurn::JsonValue* line = find_member(event, "rerun");
      ASSERT_NE(line, nullptr);
      const std::string under_suite = platform::read_file(under_suite_);
      EXPECT_NE(under_suite.find("A-B=1\n1X=two words\nhome=/users/someone\n"), std::string::npos)
          << under_suite;

      platform::remove_tree(by_hand);
      const e2e::SuiteRun pasted = e2e::run_program(
          shell, {"-c", "cd / && " + line->text},
          e2e::with_changes(
              e2e::fake_env(recording_tool(by_hand), {{"YURN_HANDOFF_CHILD", "inherited"},
                                                      {"CLAUDE_CODE_TEAM_NAME", "inherited"},
                                                      {"LEFT_ALONE", "inherited"}}),
              awkward));
      EXPECT_TRUE(pasted.status.success()) << pasted.status.describe() << pasted.err;
      EXPECT_EQ(platform::file_kind(by_hand) == platform::FileKind::kRegular
                    ? platform::read_file(by_hand)
                    : "(nothing recorded)",
                under_suite)
          << line->text;
    }
  }
}

TEST_F(RerunByHand, PrettyReportPutsTheLineBelowTheUnchangedMessage) {
  const e2e::SuiteRun run = e2e::run_suite({"--exact", kHandoff}, env());
  const std::string block =
      "---- " + kHandoff +
      " ----\nYURN_HANDOFF_CHILD=1 must reject <vtl-live-auto-pick> emission; got stdout:\n"
      "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\","
      "\"additionalContext\":\"<vtl-live-auto-pick>\"}}\n\n\nrerun by hand: home=\"$(mktemp -d)\" "
      "&& cd '";
  EXPECT_NE(run.out.find(block), std::string::npos) << run.out;
}

#endif

}  // namespace
