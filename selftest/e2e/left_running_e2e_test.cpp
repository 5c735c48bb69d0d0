// Runs the real suite executable against a fake tool that leaves a process behind, as a hook that
// launches a helper for the new session does, and checks from outside that the suite ended it
// before it removed the home (which the process would otherwise fill again), that every report
// format says so, and that the verdict stays the tool's. Also that a suite stopped hard, by
// SIGQUIT or by SIGKILL, leaves no tool running.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kStartup;

bool process_exists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// The pids that the processes left behind appended to `path`, one a line.
std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> pids;
  if (platform::file_kind(path) != platform::FileKind::kRegular) {
    return pids;
  }
  std::istringstream lines(platform::read_file(path));
  for (pid_t pid = 0; lines >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

class LeftRunningE2E : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  void TearDown() override {
    // Whatever a failing test left, so that no stray outlives it.
    for (const pid_t pid : pids_in(pids_)) {
      if (process_exists(pid)) {
        static_cast<void>(::kill(pid, SIGKILL));
      }
    }
  }

  e2e::SuiteRun run(const FakeTool& tool, std::vector<std::string> args) const {
    return e2e::run_suite(std::move(args), e2e::fake_env(tool, {{"TMPDIR", tmp_}}));
  }

  // After the suite's run: no process it left and no home, even after the time a process left
  // behind takes to make its folder again in the home.
  void expect_nothing_left(const e2e::SuiteRun& run) const {
    const std::vector<pid_t> pids = pids_in(pids_);
    EXPECT_FALSE(pids.empty()) << "no process was left behind to end";
    for (const pid_t pid : pids) {
      EXPECT_FALSE(process_exists(pid)) << "process " << pid << " outlived the suite";
    }
    // Ended by the suite itself: the test's own run of it, which ends what the suite left
    // running, found nothing.
    EXPECT_FALSE(run.left_running.any()) << run.left_running.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty()) << e2e::directory_entries(tmp_).front();
  }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = dir_.path() + "/tmp";
  std::string pids_ = dir_.path() + "/pids";
};

struct LeaveRow {
  // How the process leaves: group, session or double.
  std::string how;
  std::string format;
  // What the report says, as found in it.
  std::string said;
};

class LeftBehindByTool : public LeftRunningE2E, public testing::WithParamInterface<LeaveRow> {};

TEST_P(LeftBehindByTool, IsEndedBeforeTheHomeIsRemovedAndReported) {
  const LeaveRow& row = GetParam();
  const e2e::SuiteRun run =
      this->run({.startup = FakeScript().leave(row.how, pids_).answer()},
                {"--exact", kStartup, "--test-threads", "1", "--format", row.format});

  // Not the verdict's business: the case passes.
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_NE(run.out.find(row.said), std::string::npos) << run.out;
#ifdef APICK_E2E_FINDS_ALL_DESCENDANTS
  // Its command, as the system shows it.
  EXPECT_NE(run.out.find("fake_yurn"), std::string::npos) << run.out;
#endif
  expect_nothing_left(run);
}

const std::string kLine = "ended 1 process that the tool left running: ";

#ifdef APICK_E2E_FINDS_ALL_DESCENDANTS
const LeaveRow kLeaveRows[] = {
    {"group", "pretty", "test " + kStartup + " ... ok\ntest " + kStartup + ": " + kLine},
    {"session", "terse", ".\ntest " + kStartup + ": " + kLine},
    {"double", "json", R"("left_running":{"ended":1,"counted":true,"commands":[")"},
    {"double", "junit", "<system-out>" + kLine},
};
#else
// The portable build finds only what stayed in the tool's process group, and cannot count it.
const LeaveRow kLeaveRows[] = {
    {"group", "pretty",
     "test " + kStartup + ": ended the processes that the tool left running in its process group"},
};
#endif

INSTANTIATE_TEST_SUITE_P(Ways, LeftBehindByTool, testing::ValuesIn(kLeaveRows),
                         [](const testing::TestParamInfo<LeaveRow>& info) {
                           return info.param.how + "_" + info.param.format;
                         });

// Every case's tool leaves one behind: each case reports its own, and none outlives the run.
TEST_F(LeftRunningE2E, EachCaseReportsWhatItsOwnToolLeft) {
  const e2e::SuiteRun run =
      this->run({.each = FakeScript().leave("group", pids_)}, {"--test-threads", "4"});
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  for (const std::string& name : {e2e::kStartup, e2e::kOrlume, e2e::kHandoff, e2e::kClear}) {
    EXPECT_NE(run.out.find("test " + name + ": ended "), std::string::npos) << name << run.out;
  }
  EXPECT_EQ(pids_in(pids_).size(), 4u);
  expect_nothing_left(run);
}

// A tool that starts a process and exits at once, the first tool that the suite process starts:
// what it left must be found then too, not only once an earlier run has prepared the ground.
// Several fresh suite processes, as a failure here came by chance.
TEST_F(LeftRunningE2E, TheFirstToolThatExitsAtOnceHasWhatItLeftEnded) {
  const std::string tool = dir_.path() + "/forks-and-exits";
  platform::write_file(tool, "#!/bin/sh\nsleep 600 >/dev/null 2>&1 &\necho $! >> " +
                                 platform::shell_quote(pids_) + "\nexit 0\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0) << std::strerror(errno);
  for (int round = 0; round < 8; ++round) {
    const e2e::SuiteRun run =
        e2e::run_suite({"--exact", kStartup}, {{"BUILD_EXE_yurn", tool}, {"TMPDIR", tmp_}});
    EXPECT_NE(run.out.find("test " + kStartup + ": ended "), std::string::npos)
        << "round " << round << ":\n"
        << run.out;
    EXPECT_FALSE(run.left_running.any()) << "round " << round;
  }
  for (const pid_t pid : pids_in(pids_)) {
    EXPECT_FALSE(process_exists(pid)) << "process " << pid << " outlived the suite";
  }
}

#ifdef APICK_E2E_FINDS_ALL_DESCENDANTS
// A process that the suite did not start through a tool, here a job that the shell started in a
// session of its own before it exec'd the suite, is the suite's child too: it is no tool's, and
// neither ended nor blamed on a case.
TEST_F(LeftRunningE2E, AChildTheSuiteInheritedIsNoToolsLeftover) {
  const std::string script = "setsid sleep 600 >/dev/null 2>&1 & echo $! > " +
                             platform::shell_quote(pids_) +
                             "\nexec \"$APICK_SUITE\" --test-threads 1\n";
  const FakeTool tool{};
  const e2e::SuiteRun run =
      e2e::run_program("/bin/sh", {"-c", script},
                       e2e::fake_env(tool, {{"TMPDIR", tmp_}, {"APICK_SUITE", APICK_SUITE_EXE}}));
  EXPECT_EQ(run.out.find(": ended "), std::string::npos) << run.out;
  // Still running when the suite ended: this test's own run of the shell ended it then.
  EXPECT_EQ(run.left_running.count, 1u) << "the shell's job was ended by the suite";
}
#endif

#ifdef APICK_E2E_FINDS_ALL_DESCENDANTS
// Killed with SIGKILL, the suite cannot clean up; its tool must still not outlive it. Checked by
// a shell between, which waits while the tool is alive: this test's own run ends what the shell
// left running as soon as the shell is gone, which would hide a tool that survived.
TEST_F(LeftRunningE2E, ASuiteKilledHardTakesItsToolWithIt) {
  const std::string report = dir_.path() + "/report";
  const std::string script =
      "\"$APICK_SUITE\" --exact " + kStartup +
      " >/dev/null 2>&1 & suite=$!\n"
      "i=0; while [ ! -s " +
      platform::shell_quote(report) +
      " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
      "read tool rest < " +
      platform::shell_quote(report) +
      "\n"
      "kill -9 $suite; wait $suite\n"
      // Gone, or a zombie that nothing has reaped yet.
      "i=0; while [ -e /proc/$tool ] && [ \"$(cut -d' ' -f3 /proc/$tool/stat)\" != Z ] &&"
      " [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
      "if [ -e /proc/$tool ] && [ \"$(cut -d' ' -f3 /proc/$tool/stat)\" != Z ]; then"
      " echo \"tool $tool survived\"; kill -9 $tool; exit 1; fi\n"
      "echo gone\n";
  const FakeTool tool{.startup = FakeScript().report(report).hang()};
  const e2e::SuiteRun run =
      e2e::run_program("/bin/sh", {"-c", script},
                       e2e::fake_env(tool, {{"TMPDIR", tmp_}, {"APICK_SUITE", APICK_SUITE_EXE}}));
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_EQ(run.out, "gone\n") << run.err;
  // The home stays: nothing is left to remove it.
}
#endif

}  // namespace
