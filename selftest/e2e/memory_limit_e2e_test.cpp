// Runs the real suite executable with its address space capped (ulimit -v) against a fake tool
// that writes more than the suite can hold: the case must fail and say so, never pass on an
// output that was silently dropped, and the tool must still run to its end.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kOrlume;
using e2e::kSanitized;

// The address space the suite gets, in KiB: room for the suite itself on one worker thread with
// a wide margin (it starts in less than 40 MiB), and far less than the tool writes, so that the
// capture runs out whatever the allocator does.
constexpr const char* kLimitKiB = "150000";
constexpr std::size_t kBytesWritten = 209'715'200;

// The number at the start of `text`; empty when there is none.
std::string leading_digits(const std::string& text) {
  std::size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
    ++end;
  }
  return text.substr(0, end);
}

TEST(MemoryLimitE2E, OutputBeyondTheMemoryFailsTheCaseAndTheToolRunsToItsEnd) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
  }
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string report = dir.path() + "/report";
  const std::string envelope =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>"}})"
      "\n";
  struct Row {
    // Writes that many bytes to the stream, then the auto-pick tag on standard output, and
    // records that it got to its end.
    FakeScript orlume;
    std::string name;
  };
  const Row rows[] = {
      {FakeScript().fill_out(kBytesWritten, "x").out(envelope).append(report, "finished\n"),
       "standard output"},
      {FakeScript().fill_err(kBytesWritten, "x").out(envelope).append(report, "finished\n"),
       "standard error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    static_cast<void>(platform::remove_tree(report));
    const e2e::SuiteRun run = e2e::run_program(
        "/bin/sh",
        {"-c",
         std::string("ulimit -v ") + kLimitKiB + " && exec \"$0\" --test-threads 1 --exact \"$1\"",
         APICK_SUITE_EXE, kOrlume},
        e2e::fake_env({.orlume = row.orlume}, {{"TMPDIR", tmp}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    const std::string head =
        "---- " + kOrlume + " ----\nfailed to run yurn plugin-session-start: capture " + row.name +
        " of " + e2e::kFakeYurn + ": out of memory: no memory left after holding ";
    const std::size_t at = run.out.find(head);
    ASSERT_NE(at, std::string::npos) << run.out.substr(0, 2000) << run.err;
    const std::string rest = run.out.substr(at + head.size());
    const std::string held = leading_digits(rest);
    EXPECT_FALSE(held.empty()) << rest.substr(0, 200);
    EXPECT_EQ(rest.substr(held.size(), rest.find('\n') - held.size()),
              " bytes (the rest was read and discarded)");
    EXPECT_NE(run.out.find("test result: FAILED. 0 passed; 1 failed; "), std::string::npos)
        << run.out.substr(0, 2000);
    // Read to its end rather than cut off by a closed pipe.
    EXPECT_EQ(platform::file_kind(report) == platform::FileKind::kRegular
                  ? platform::read_file(report)
                  : "(tool did not finish)",
              "finished\n");
    EXPECT_TRUE(e2e::directory_entries(tmp).empty());
  }
}

TEST(MemoryLimitE2E, OutputThatFitsButCannotBeDecodedFailsTheRunNotTheSuite) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
  }
  // Every byte of this output is ill-formed and decodes to three, so under these limits either
  // the capture or its decoding runs short, depending on how the allocator lays memory out.
  // Either way the case fails as a run whose output outgrew the suite, never with a bare
  // allocation error and never as a pass.
  const FakeTool invalid = {
      .orlume = FakeScript().fill_out(30'000'000, "\xff").out("<vtl-live-auto-pick>\n")};
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string& tool = e2e::kFakeYurn;
  for (const char* limit : {"120000", "150000", "180000"}) {
    SCOPED_TRACE(limit);
    const e2e::SuiteRun run = e2e::run_program(
        "/bin/sh",
        {"-c",
         std::string("ulimit -v ") + limit + " && exec \"$0\" --test-threads 1 --exact \"$1\"",
         APICK_SUITE_EXE, kOrlume},
        e2e::fake_env(invalid, {{"TMPDIR", tmp}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out.substr(0, 2000) << run.err;
    const std::string head = "---- " + kOrlume + " ----\nfailed to run yurn plugin-session-start: ";
    const std::size_t at = run.out.find(head);
    ASSERT_NE(at, std::string::npos) << run.out.substr(0, 2000) << run.err;
    const std::string line =
        run.out.substr(at + head.size(), run.out.find('\n', at + head.size()) - (at + head.size()));
    const bool capture =
        line.starts_with("capture standard output of " + tool + ": out of memory: ");
    const bool decode = line.starts_with("decode standard output of " + tool + ": out of memory: ");
    EXPECT_TRUE(capture || decode) << line;
    EXPECT_TRUE(e2e::directory_entries(tmp).empty());
  }
}

// Output that fits and decodes, but leaves no room for the failure message that shows it: the
// case still names the check that failed, by the message's first line, rather than only that a
// message was lost. Over a range of limits each case fails either with its whole message, with
// that first line, or (where not even the output fitted) as a run that outgrew the suite.
TEST(MemoryLimitE2E, AMessageTooLargeForTheMemoryStillNamesTheCheck) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
  }
  const FakeTool large = {
      .orlume = FakeScript().fill_out(40'000'000, "x").out("\n<vtl-live-auto-pick>\n")};
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string check =
      "orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:";
  bool first_line_only = false;
  // Where the room runs out depends on the build and the allocator: the limits step through
  // the range where the output fits and its copy in the message does not.
  for (int kib = 70'000; kib <= 130'000; kib += 5'000) {
    const std::string limit = std::to_string(kib);
    SCOPED_TRACE(limit);
    const e2e::SuiteRun run = e2e::run_program(
        "/bin/sh",
        {"-c", "ulimit -v " + limit + " && exec \"$0\" --test-threads 1 --exact \"$1\"",
         APICK_SUITE_EXE, kOrlume},
        e2e::fake_env(large, {{"TMPDIR", tmp}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out.substr(0, 2000) << run.err;
    const std::string head = "---- " + kOrlume + " ----\n";
    const std::size_t at = run.out.find(head);
    ASSERT_NE(at, std::string::npos) << run.out.substr(0, 2000) << run.err;
    const std::string message = run.out.substr(at + head.size(), 300);
    EXPECT_TRUE(message.starts_with(check + "\n") ||
                message.starts_with("failed to run yurn plugin-session-start: "))
        << message;
    if (message.starts_with(check + "\n(the output is not shown: out of memory while the message "
                                    "was built)\n")) {
      first_line_only = true;
    }
    EXPECT_TRUE(e2e::directory_entries(tmp).empty());
  }
  EXPECT_TRUE(first_line_only) << "no limit left the message without room";
}

}  // namespace
