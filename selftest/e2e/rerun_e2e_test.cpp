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
#include "platform/core/shell_line.hpp"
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
  void SetUp() override {
    platform::create_directory(tmp_);
    platform::create_directory(paste_tmp_);
  }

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
                                                {"LEFT_ALONE", "inherited"},
                                                {"TMPDIR", paste_tmp_}}));
    EXPECT_TRUE(run.status.success()) << run.status.describe() << run.err << "\nline: " << line;
    return platform::read_file(by_hand);
  }
#endif

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = platform::join_path(dir_.path(), "tmp");
  std::string under_suite_ = platform::join_path(dir_.path(), "under_suite");
  // The pasting shell's TMPDIR: a line's fresh home stays, as its user's would, so it goes
  // where the test removes it rather than into the folder the test was given.
  std::string paste_tmp_ = platform::join_path(dir_.path(), "paste_tmp");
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
  EXPECT_NE(line->text.find("VTL_HOME=" + platform::shell_quote(kept->text)), std::string::npos)
      << line->text;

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
                                                      {"LEFT_ALONE", "inherited"},
                                                      {"TMPDIR", paste_tmp_}}),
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

// The line runs what the case ran where that can differ from a shell's paste: a relative TMPDIR
// (the fresh home must be absolute, wherever the line is pasted), argv[0] of a relative tool
// path, and a terminal in the pasting shell (the tool had no controlling terminal). The line is
// pasted under script(1), which gives the shell a terminal, from another folder.
TEST_F(RerunByHand, LineGivesTheToolTheCasesConditions) {
  const std::string script = "/usr/bin/script";
  if (platform::file_kind(script) != platform::FileKind::kRegular) {
    GTEST_SKIP() << "no script(1) here to give the line a terminal";
  }
  const std::string work = platform::join_path(dir_.path(), "work");
  platform::create_directory(work);
  platform::create_directory(platform::join_path(work, "reltmp"));
  e2e::write_executable(platform::join_path(work, "yurn"), platform::read_file(e2e::kFakeYurn));
  const struct {
    const char* label;
    std::vector<platform::EnvChange> env;
  } rows[] = {
      {"a relative TMPDIR", {{"TMPDIR", "reltmp"}}},
      {"a relative tool path", {{"BUILD_EXE_yurn", "yurn"}}},
      {"both", {{"TMPDIR", "reltmp"}, {"BUILD_EXE_yurn", "yurn"}}},
  };
  const std::string by_hand = dir_.path() + "/by_hand";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const e2e::SuiteRun run = e2e::run_program(
        "/usr/bin/env", {"-C", work, APICK_SUITE_EXE, "--format", "json", "--exact", kHandoff},
        e2e::with_changes(env(), row.env));
    const yurn::JsonValue event = failed_event_of(run);
    const yurn::JsonValue* line = find_member(event, "rerun");
    ASSERT_NE(line, nullptr);
    const std::string under_suite = platform::read_file(under_suite_);
    EXPECT_NE(under_suite.find("no controlling terminal\n"), std::string::npos) << under_suite;

    platform::remove_tree(by_hand);
    const e2e::SuiteRun pasted = e2e::run_program(
        script, {"-qec", "/bin/sh -c \"cd / && $APICK_RERUN_LINE\"", "/dev/null"},
        e2e::with_changes(
            e2e::fake_env(recording_tool(by_hand), {{"YURN_HANDOFF_CHILD", "inherited"},
                                                    {"CLAUDE_CODE_TEAM_NAME", "inherited"},
                                                    {"LEFT_ALONE", "inherited"},
                                                    {"TMPDIR", paste_tmp_},
                                                    {"APICK_RERUN_LINE", line->text}}),
            row.env));
    EXPECT_TRUE(pasted.status.success()) << pasted.status.describe() << pasted.out << pasted.err;
    EXPECT_EQ(platform::file_kind(by_hand) == platform::FileKind::kRegular
                  ? platform::read_file(by_hand)
                  : "(nothing recorded)",
              under_suite)
        << line->text;
  }
}

// The clear case records a live instance owned by the process that starts the tool; by the time
// the line is pasted, the suite is gone, so the line records it again for the pasting shell, in
// a fresh home and in a kept one alike. The tool checks the record as under the suite, and
// says when it is not as expected.
TEST_F(RerunByHand, LineRecordsTheClearCasesLiveInstanceForTheShell) {
  const std::string tag_line = "tag <vtl-live-auto-pick>\n";
  const e2e::FakeTool tool = {.clear = e2e::FakeScript().out(tag_line)};
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-home"}}) {
    SCOPED_TRACE(extra.empty() ? "fresh home" : "kept home");
    std::vector<std::string> args = {"--format", "json", "--exact", kClear};
    args.insert(args.end(), extra.begin(), extra.end());
    const yurn::JsonValue event =
        failed_event_of(e2e::run_suite(args, e2e::fake_env(tool, {{"TMPDIR", tmp_}})));
    EXPECT_EQ(find_member(event, "message")->text.find("not as expected"), std::string::npos);
    const yurn::JsonValue* line = find_member(event, "rerun");
    ASSERT_NE(line, nullptr);
    for (int pastes = 0; pastes < 2; ++pastes) {
      const e2e::SuiteRun pasted = e2e::run_program("/bin/sh", {"-c", "cd / && " + line->text},
                                                    e2e::fake_env(tool, {{"TMPDIR", paste_tmp_}}));
      EXPECT_TRUE(pasted.status.success()) << pasted.status.describe() << pasted.err;
      EXPECT_EQ(pasted.out, tag_line) << line->text;
    }
    for (const std::string& entry : e2e::directory_entries(tmp_)) {
      platform::remove_tree(platform::join_path(tmp_, entry));
    }
  }
}

// Run from a working folder that was removed (a build folder wiped while the shell sat in it),
// a failing case still gets a line, in every format, that runs the tool from wherever it is
// pasted and says why it has no cd; with --keep-home the line uses the kept home.
TEST_F(RerunByHand, AWorkingFolderThatWasRemovedStillGivesALineThatSaysWhy) {
  const std::string gone = platform::join_path(dir_.path(), "gone");
  const e2e::FakeTool tool = {.handoff = e2e::FakeScript().answer().out("<vtl-live-auto-pick>\n")};
  const struct {
    std::vector<std::string> args;
    std::string rerun_prefix;
  } rows[] = {
      {{}, "rerun by hand: "},
      {{"-q"}, "rerun by hand: "},
      {{"--format", "json"}, "\"rerun\":\""},
      {{"--format", "junit"}, "rerun by hand: "},
      {{"--keep-home"}, "rerun by hand: "},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {
        "-c",
        "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"",
        "sh",
        gone,
        APICK_SUITE_EXE,
        "--exact",
        kHandoff};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(args.back());
    const e2e::SuiteRun run =
        e2e::run_program("/bin/sh", args, e2e::fake_env(tool, {{"TMPDIR", tmp_}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_NE(run.out.find(row.rerun_prefix), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("# runs in the folder it is pasted in: the working folder of the "
                           "case could not be named (get current directory"),
              std::string::npos)
        << run.out;
  }
  // The line itself, from the pretty report, with and without the kept home.
  for (const bool keep : {false, true}) {
    std::vector<std::string> args = {
        "-c",
        "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"",
        "sh",
        gone,
        APICK_SUITE_EXE,
        "--exact",
        kHandoff};
    if (keep) {
      args.push_back("--keep-home");
    }
    const e2e::SuiteRun run =
        e2e::run_program("/bin/sh", args, e2e::fake_env(tool, {{"TMPDIR", tmp_}}));
    const std::size_t at = run.out.find("rerun by hand: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::size_t start = at + std::string("rerun by hand: ").size();
    const std::string line = run.out.substr(start, run.out.find('\n', start) - start);
    if (keep) {
      const std::vector<std::string> kept = e2e::directory_entries(tmp_);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_NE(
          line.find("VTL_HOME=" + platform::shell_quote(platform::join_path(tmp_, kept.front()))),
          std::string::npos)
          << line;
    }
    const e2e::SuiteRun pasted = e2e::run_program("/bin/sh", {"-c", "cd / && " + line},
                                                  e2e::fake_env(tool, {{"TMPDIR", paste_tmp_}}));
    EXPECT_TRUE(pasted.status.success()) << pasted.status.describe() << pasted.err;
    EXPECT_NE(pasted.out.find("<vtl-live-auto-pick>\n"), std::string::npos) << pasted.out;
    for (const std::string& entry : e2e::directory_entries(tmp_)) {
      platform::remove_tree(platform::join_path(tmp_, entry));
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
