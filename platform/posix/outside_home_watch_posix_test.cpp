// The watch of what a tool reaches outside its home, through run_captured with a real child
// (outside_home_watch_posix_test_child, built beside this test) on this system's kernel.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/child_process.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/outside_home_steps.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/outside_home_watch_posix.hpp"

namespace platform {
namespace {

class Reached final : public OutsideHomeSink {
 public:
  void note_outside_home(const OutsideHome& reached) noexcept override {
    ++told;
    last = reached;
  }
  int told = 0;
  OutsideHome last;
};

std::string test_child() {
  return join_path(parent_path(current_executable_path()), "outside_home_watch_posix_test_child");
}

void touch(const std::string& path) {
  std::ofstream(path) << "x";
}

// A case's home beside a stand-in for the real home and a folder outside both, in a temporary
// folder of this test's own (which the rules therefore do not leave out).
class OutsideHomeWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = outside_home_watch_unavailable()) {
      GTEST_SKIP() << "the watch is unavailable here: " << *why;
    }
    base_ = outside_home_steps::resolved_path(dir_.path());
    for (const char* folder : {"/home", "/home/sub", "/real", "/out", "/out/each", "/out/old"}) {
      ASSERT_EQ(::mkdir((base_ + folder).c_str(), 0700), 0) << folder;
    }
    ASSERT_EQ(::symlink((base_ + "/real").c_str(), (base_ + "/home/link").c_str()), 0);
    touch(base_ + "/real/read-me");
    touch(base_ + "/out/read-me");
    rules_ = OutsideHomeRules{base_ + "/home", {base_ + "/real"}, {"/dev", "/proc", "/sys"}};
  }

  OutsideHome run(std::vector<std::string> args, const std::string& program = test_child()) {
    Command command;
    command.program = program;
    command.args = std::move(args);
    command.outside_home = &rules_;
    command.outside_home_sink = &sink_;
    command.time_limit = std::chrono::seconds(60);
    const CapturedOutput output = run_captured(command);
    EXPECT_TRUE(output.status.success()) << output.err.view();
    EXPECT_EQ(sink_.told, 1);
    sink_.told = 0;
    return sink_.last;
  }

  // The kinds noted for `resolved` (under the base), 0 when it is not listed.
  static unsigned kinds_of(const OutsideHome& reached, const std::string& resolved) {
    for (const OutsideAccess& access : reached.accesses) {
      if (access.resolved == resolved) {
        return access.kinds;
      }
    }
    return 0;
  }

  TempDir dir_ = TempDir::create();
  std::string base_;
  OutsideHomeRules rules_;
  Reached sink_;
};

using Listed = std::vector<std::pair<std::string, unsigned>>;

constexpr unsigned kMade = kAccessCreate | kAccessWrite;

// What the test child's "each" mode reaches in its folder, whichever architecture's numbers it
// calls by.
const Listed kEachKindListed = {{"/out/each/file", kMade | kAccessLink | kAccessMode},
                                {"/out/each/made", kAccessCreate | kAccessTimes | kAccessRemove},
                                {"/out/each/fifo", kAccessCreate | kAccessRename},
                                {"/out/each/fifo2", kAccessRename | kAccessRemove},
                                {"/out/each/hard", kAccessLink | kAccessTruncate},
                                {"/out/each/soft", kAccessCreate},
                                {"/out/each/byfd", kMade | kAccessMode | kAccessTruncate},
                                {"/out/each/flagged", kMade | kAccessMode}};

// What its "old" mode reaches through the old forms that x86 still has.
const Listed kOldFormsListed = {{"/out/old/opened", kMade | kAccessLink | kAccessMode},
                                {"/out/old/created", kMade | kAccessRename},
                                {"/out/old/renamed", kAccessRename | kAccessTimes},
                                {"/out/old/folder", kAccessCreate | kAccessRemove},
                                {"/out/old/linked", kAccessLink | kAccessRemove},
                                {"/out/old/symlinked", kAccessCreate}};

TEST_F(OutsideHomeWatchTest, NotesWhatEachWayOfReachingMakesOutsideTheHome) {
  struct Row {
    std::vector<std::string> args;  // "@" stands for the base folder
    Listed listed;
  };
  const unsigned made = kAccessCreate | kAccessWrite;
  std::vector<Row> rows = {
    {{"write", "@/out/x"}, {{"/out/x", made}}},
    // A link in the home that leads out of it: judged where it leads.
    {{"write", "@/home/link/y"}, {{"/real/y", made}}},
    // Reads are listed under a real home only.
    {{"read", "@/real/read-me"}, {{"/real/read-me", kAccessRead}}},
    {{"read", "@/out/read-me"}, {}},
    // A read of what is not there reads nothing, as a search along PATH tries folders of the
    // real home that hold nothing.
    {{"probe", "@/real/not-there"}, {}},
    {{"probe", "@/home/link/not-there"}, {}},
    // Relative to the working folder, with "..", and to a directory descriptor.
    {{"relative", "@/home/sub", "../../out/rel"}, {{"/out/rel", made}, {"/out/rel.at", made}}},
    {{"thread", "@/out/thread"}, {{"/out/thread", made}}},
    {{"grandchild", "@/out/grandchild"}, {{"/out/grandchild", made}}},
    {{"each", "@/out/each"}, kEachKindListed},
#if defined(__x86_64__)
    {{"old", "@/out/old"}, kOldFormsListed},
#endif
    // Inside its home, nothing.
    {{"inside", "@/home"}, {}},
  };
#if defined(__x86_64__)
  // x86's calls from a 64-bit program, their pointers with an upper half that the kernel leaves
  // aside; only where this kernel runs x86 programs.
  if (::access("/proc/sys/abi/vsyscall32", F_OK) == 0) {
    rows.push_back({{"high", "@/out"}, {{"/out/high", made}, {"/out/high2", made}}});
  }
#endif
  for (Row& row : rows) {
    for (std::string& arg : row.args) {
      if (arg.starts_with("@")) {
        arg = base_ + arg.substr(1);
      }
    }
    const OutsideHome reached = run(row.args);
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    EXPECT_EQ(reached.accesses.size(), row.listed.size());
    for (const auto& [path, kinds] : row.listed) {
      EXPECT_EQ(access_kinds_text(kinds_of(reached, base_ + path)), access_kinds_text(kinds))
          << path;
    }
    for (const OutsideAccess& access : reached.accesses) {
      EXPECT_GT(access.pid, 0) << access.resolved;
      EXPECT_EQ(access.process, "outside_home_wa") << access.resolved;
    }
    EXPECT_TRUE(reached.not_watched.empty()) << reached.not_watched.front();
  }
}

// A 32-bit program (built where the compiler can) makes the same calls by x86's numbers, and
// binds through socketcall too.
TEST_F(OutsideHomeWatchTest, AThirtyTwoBitProgramIsWatchedAlike) {
  const std::string program = test_child() + "32";
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    GTEST_SKIP() << "no 32-bit test child in this build (the compiler cannot build one)";
  }
  const unsigned made = kAccessCreate | kAccessWrite;
  const std::vector<std::pair<std::vector<std::string>, Listed>> rows = {
      {{"write", "/out/x"}, {{"/out/x", made}}},
      {{"each", "/out/each"}, kEachKindListed},
      {{"old", "/out/old"}, kOldFormsListed},
      {{"bind", "/out/sock"}, {{"/out/sock", kAccessCreate}, {"/out/sock2", kAccessCreate}}},
  };
  for (const auto& [args, listed] : rows) {
    SCOPED_TRACE(args[0]);
    const OutsideHome reached = run({args[0], base_ + args[1]}, program);
    for (const auto& [path, kinds] : listed) {
      EXPECT_EQ(access_kinds_text(kinds_of(reached, base_ + path)), access_kinds_text(kinds))
          << path;
    }
    EXPECT_TRUE(reached.not_watched.empty()) << reached.not_watched.front();
  }
}

// A unix socket bound to a path makes a file there.
TEST_F(OutsideHomeWatchTest, ABoundSocketIsMadeWhereItsPathSays) {
  const OutsideHome reached = run({"bind", base_ + "/out/sock"});
  EXPECT_EQ(access_kinds_text(kinds_of(reached, base_ + "/out/sock")),
            access_kinds_text(kAccessCreate));
}

TEST_F(OutsideHomeWatchTest, ShowsThePathAsWrittenBesideTheResolvedOne) {
  const OutsideHome reached = run({"write", base_ + "/home/sub/../link/z"});
  ASSERT_EQ(reached.accesses.size(), 1u);
  EXPECT_EQ(reached.accesses[0].path, base_ + "/home/sub/../link/z");
  EXPECT_EQ(reached.accesses[0].resolved, base_ + "/real/z");
}

TEST_F(OutsideHomeWatchTest, SaysWhatItCouldNotSee) {
  const OutsideHome reached = run({"io_uring"});
  EXPECT_EQ(reached.not_watched, std::vector<std::string>{"the tool used io_uring_setup"});
}

// A watch that the system stops says why, so that its run fails rather than pass for one that
// reached nothing: here its listener is a socket, which answers no seccomp request.
TEST_F(OutsideHomeWatchTest, AWatchThatTheSystemStopsSaysWhy) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const FileDescriptor ours(pair[0]);
  ASSERT_EQ(::write(ours.get(), "x", 1), 1);
  posix::OutsideHomeWatcher watcher(FileDescriptor(pair[1]), rules_, "tool");
  std::optional<std::string> failed;
  static_cast<void>(watcher.finish(failed));
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("receive a watched call"), std::string::npos) << *failed;
}

TEST_F(OutsideHomeWatchTest, WithoutASinkNothingIsWatched) {
  Command command;
  command.program = test_child();
  command.args = {"write", base_ + "/out/unwatched"};
  command.outside_home = &rules_;
  const CapturedOutput output = run_captured(command);
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(sink_.told, 0);
  struct stat info {};
  EXPECT_EQ(::stat((base_ + "/out/unwatched").c_str(), &info), 0);
}

}  // namespace
}  // namespace platform
