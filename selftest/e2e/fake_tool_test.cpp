// The fake tool, run directly: what the e2e tests build on must hold by itself, byte for byte,
// or a case could pass or fail for the fake's sake.

#include "fake_tool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using e2e::FakeScript;
using e2e::FakeTool;

const std::string kStartupEvent =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
const std::string kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>pick</vtl-live-auto-pick>"}})"
    "\n";

// Runs the fake tool with a new temporary folder for each test. The three home variables name the
// same folder, which SetUp creates before any run; a test that wants them to differ overrides one
// through `more`.
class FakeYurn : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(home_); }

  // Runs the fake as the suite would, in an empty home, with `tool`'s scripts and `more`.
  e2e::SuiteRun run(const FakeTool& tool, const std::string& input = kStartupEvent,
                    const std::vector<platform::EnvChange>& more = {},
                    std::vector<std::string> args = {"plugin-session-start"}) const {
    std::vector<platform::EnvChange> env = {
        {"VTL_HOME", home_}, {"HOME", home_}, {"USERPROFILE", home_}};
    // Appended after the defaults so that a later HOME wins, which the "HOME elsewhere" row relies
    // on.
    env.insert(env.end(), more.begin(), more.end());
    return e2e::run_program(e2e::kFakeYurn, std::move(args), e2e::fake_env(tool, env), input);
  }

  platform::TempDir dir_ = platform::TempDir::create();
  // Declared after dir_, since members are initialized in that order and this path is built from
  // dir_.
  std::string home_ = platform::join_path(dir_.path(), "home");
};

TEST_F(FakeYurn, EveryByteCrossesToEitherStreamAsItIs) {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int byte = 0; byte < 256; ++byte) {
    bytes += static_cast<char>(byte);
  }
  // The reversed copy differs from the original, so swapped streams would fail the comparisons.
  const std::string backwards(bytes.rbegin(), bytes.rend());
  // The local variable hides the method of the same name, hence this->. The fill adds 200,000
  // bytes after the first 256, and exit code 7 shows that the script was followed to its last
  // action.
  const e2e::SuiteRun run = this->run(
      {.startup = FakeScript().out(bytes).err(backwards).fill_out(100'000, "\r\n").exit(7)});
  EXPECT_EQ(run.status.describe(), "exit status: 7") << run.err;
  EXPECT_EQ(run.out.substr(0, bytes.size()), bytes);
  std::string filled;
  for (int i = 0; i < 100'000; ++i) {
    filled += "\r\n";
  }
  // Compared as a bool, so a mismatch reports the size instead of printing 200,000 bytes.
  EXPECT_TRUE(run.out.substr(bytes.size()) == filled) << run.out.size() << " bytes";
  EXPECT_EQ(run.err, backwards);
}

TEST_F(FakeYurn, WithoutScriptsItKeepsTheContractAndFlagsWhatTheSuiteHandedWrong) {
  struct Row {
    const char* label;
    std::string input;
    std::vector<platform::EnvChange> env;
    std::vector<std::string> args;
    std::string out;
  };
  const std::string clear =
      R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})";
  const std::string orlume =
      R"({"source":"startup","agent_type":"orlume","session_id":"00000000-0000-4000-8000-000000000000"})";
  const std::vector<std::string> plain = {"plugin-session-start"};
  // The flagged rows are expected to exit with 0 as well, so the text on standard output is what
  // tells them from a good run.
  const Row rows[] = {
      {"startup", kStartupEvent, {}, plain, kEnvelope},
      {"handoff", kStartupEvent, {{"YURN_HANDOFF_CHILD", "1"}}, plain, ""},
      {"orlume", orlume, {}, plain, ""},
      {"another event", "{}", {}, plain, "unexpected event <vtl-live-auto-pick>: {}\n"},
      {"another argument",
       kStartupEvent,
       {},
       {"plugin-session-start", "-v"},
       "unexpected command <vtl-live-auto-pick>: plugin-session-start -v HOME=" + home_ + "\n"},
      {"HOME elsewhere",
       kStartupEvent,
       {{"HOME", dir_.path()}},
       plain,
       "unexpected command <vtl-live-auto-pick>: plugin-session-start HOME=" + dir_.path() + "\n"},
      {"a clear without its live instance",
       clear,
       {{"YURN_SESSION_ID", "00000000-0000-4000-8000-000000000000"}, {"VTL_TRAMPOLINE_GUARD", "1"}},
       plain,
       "live instance not as expected <vtl-live-auto-pick>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const e2e::SuiteRun run = this->run({}, row.input, row.env, row.args);
    EXPECT_EQ(run.status.describe(), "exit status: 0") << run.err;
    EXPECT_EQ(run.out, row.out);
  }
}

TEST_F(FakeYurn, AScriptItCannotFollowFailsAsEveryCaseWould) {
  // The raw text goes in through `more`, where it replaces the removal of APICK_FAKE_STARTUP that
  // the empty tool asks for; FakeScript has no method that writes an unknown action.
  const e2e::SuiteRun run =
      this->run({}, kStartupEvent, {{"APICK_FAKE_STARTUP", "answer\nno-such-action 1"}});
  EXPECT_EQ(run.status.describe(), "exit status: 125");
  // The first line was carried out before the second failed, so the envelope stays in front of the
  // bare tag.
  EXPECT_EQ(run.out, kEnvelope + "<vtl-live-auto-pick>");
  EXPECT_EQ(run.err, "fake_yurn: no action 'no-such-action' here\n");
}

TEST_F(FakeYurn, RecordsWhatItWasHanded) {
  const std::string record = platform::join_path(dir_.path(), "record");
  const e2e::SuiteRun run =
      this->run({.each = FakeScript().record(record, {"APICK_SET", "APICK_UNSET"})}, kStartupEvent,
                {{"APICK_SET", "a b"}, {"APICK_UNSET", std::nullopt}});
  // The `each` script runs first and there is no startup script, so the usual answer still follows
  // the recording.
  EXPECT_EQ(run.out, kEnvelope) << run.err;
#ifdef _WIN32
  const std::string terminal;
#else
  // Started by run_captured, in a session of its own.
  const std::string terminal = "no controlling terminal\n";
#endif
  // The fake inherits the test's working folder. The space in APICK_SET arrives as it was given,
  // and the last newline is the record's own, since the event has none.
  EXPECT_EQ(platform::read_file(record), "cwd=" + platform::current_directory() +
                                             "\nargv0=" + e2e::kFakeYurn + "\n" + terminal +
                                             "arg=plugin-session-start\nAPICK_SET=a b\n"
                                             "APICK_UNSET=unset\nhomes agree\nhome exists\n"
                                             "no live session\nstdin=" +
                                             kStartupEvent + "\n");
}

}  // namespace
