// Runs the real suite executable against fake tools that leave in their homes what real tools
// leave: folders closed to their owner, and file systems mounted inside. Each home must go, or
// be reported naming what stays, and nothing outside a home may change.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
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

class RemovalE2E : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  std::vector<platform::EnvChange> env(const FakeTool& tool) const {
    return e2e::fake_env(tool, {{"TMPDIR", tmp_}});
  }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = dir_.path() + "/tmp";
};

// CI runs this as an ordinary user too, where such folders kept the suite out of the home.
TEST_F(RemovalE2E, FoldersClosedToTheirOwnerGoWithTheHome) {
  const FakeScript leave = FakeScript().read_only().answer();
  const e2e::SuiteRun run = e2e::run_suite(
      {}, env({.startup = leave, .orlume = leave, .handoff = leave, .clear = leave}));
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  EXPECT_NE(run.out.find("test result: ok. 4 passed;"), std::string::npos) << run.out;
  EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
}

#if defined(__linux__)
// Linux, as root: a tool mounts inside its home, in a mount namespace of this test's own, which
// the suite and the tool inherit, so that nothing mounted is seen outside or outlives the test.
class MountE2E : public RemovalE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "mounting needs root (the suite's CI runs this test as root)";
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
    }
    RemovalE2E::SetUp();
    platform::create_directory(outside_);
#if !defined(APICK_LINUX_FAST_PATHS)
    // The portable build tells file systems apart by their devices alone, as macOS and the BSDs
    // have no binding of a folder onto another of the same device: what is bound here is of a
    // device of its own.
    ASSERT_EQ(::mount("tmpfs", outside_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
#endif
    platform::write_file(outside_ + "/precious", "keep");
  }

  void TearDown() override {
    static_cast<void>(::umount2(outside_.c_str(), MNT_DETACH));
  }

  // The one home in the temporary folder, once there is one (empty after a minute without).
  std::string wait_for_home() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<std::string> homes = e2e::directory_entries(tmp_);
      if (homes.size() == 1 && platform::file_kind(go_ + ".home") == platform::FileKind::kRegular) {
        return tmp_ + "/" + homes.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  // What is left once the test is over: unmounted and removed.
  void clean_up(const std::string& home) const {
    if (!home.empty()) {
      static_cast<void>(::umount2((home + "/mnt").c_str(), MNT_DETACH));
      static_cast<void>(platform::remove_tree(home));
    }
  }

  std::string outside_ = dir_.path() + "/outside";
  std::string go_ = dir_.path() + "/go";
};

// Bound into the home, or over the home itself.
TEST_F(MountE2E, AFolderBoundIntoTheHomeIsNeverEmptied) {
  for (const char* name : {"mnt", "."}) {
    SCOPED_TRACE(name);
    const e2e::SuiteRun run = e2e::run_suite(
        {"--exact", kStartup}, env({.startup = FakeScript().bind(outside_, name).answer()}));
#if defined(APICK_LINUX_FAST_PATHS)
    // Detached, and the home removed.
    EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
    EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
#else
    // The portable build detaches nothing: the home is left, naming the mount point.
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_NE(run.out.find("unexpected error: detach mount point " + tmp_ + "/.tmp"),
              std::string::npos)
        << run.out;
    for (const std::string& home : e2e::directory_entries(tmp_)) {
      static_cast<void>(::umount2((tmp_ + "/" + home).c_str(), MNT_DETACH));
      clean_up(tmp_ + "/" + home);
    }
#endif
    EXPECT_EQ(platform::read_file(outside_ + "/precious"), "keep");
    EXPECT_EQ(e2e::directory_entries(outside_), std::vector<std::string>{"precious"});
  }
}

#if defined(APICK_LINUX_FAST_PATHS)
// A FUSE mount in the home (bindfs) is served by a process the tool left running, which the
// suite ends before the removal: the mount then answers "Transport endpoint is not connected",
// and is detached all the same, never entered.
TEST_F(MountE2E, AFuseMountWhoseDaemonWasEndedIsDetached) {
  if (::access("/usr/bin/bindfs", X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs bindfs and /dev/fuse (scripts/install-deps installs bindfs)";
  }
  const std::string tool = dir_.path() + "/mounts-fuse";
  platform::write_file(tool, "#!/bin/sh\nmkdir \"$HOME/fm\" && /usr/bin/bindfs " +
                                 platform::shell_quote(outside_) +
                                 " \"$HOME/fm\" || exit 3\nexit 0\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0) << std::strerror(errno);
  const e2e::SuiteRun run =
      e2e::run_suite({"--exact", kStartup}, {{"BUILD_EXE_yurn", tool}, {"TMPDIR", tmp_}});
  // The tool printed nothing, so its case fails; but only on that, with the home removed.
  EXPECT_EQ(run.out.find("unexpected error"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("ended 1 process that the tool left running: /usr/bin/bindfs"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(e2e::directory_entries(tmp_).empty());
  EXPECT_EQ(platform::read_file(outside_ + "/precious"), "keep");
}
#endif

// The suite runs as an ordinary user, which may not detach what root mounted in its home: the
// home stays, and its case names the mount point.
TEST_F(MountE2E, AMountTheSuiteMayNotDetachLeavesTheHomeNamingIt) {
  constexpr uid_t kNobody = 65534;
  for (const std::string& path : {dir_.path(), tmp_}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  const FakeTool tool = {.startup = FakeScript().append(go_ + ".home", "").wait_for(go_).answer()};
  auto suite = std::async(std::launch::async, [this, tool] {
    return e2e::run_program("/bin/bash",
                            {std::string(APICK_SOURCE_DIR) + "/scripts/as-ordinary-user",
                             APICK_SUITE_EXE, "--exact", kStartup},
                            env(tool));
  });
  const std::string home = wait_for_home();
  bool mounted = false;
  if (!home.empty()) {
    mounted = ::mkdir((home + "/mnt").c_str(), 0700) == 0 &&
              ::mount(outside_.c_str(), (home + "/mnt").c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  platform::write_file(go_, "");
  ASSERT_EQ(suite.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const e2e::SuiteRun run = suite.get();
  ASSERT_FALSE(home.empty()) << run.out << run.err;
  ASSERT_TRUE(mounted) << std::strerror(errno);

  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  EXPECT_NE(run.out.find("unexpected error: detach mount point " + home + "/mnt: "),
            std::string::npos)
      << run.out;
#if defined(APICK_LINUX_FAST_PATHS)
  EXPECT_NE(run.out.find("Operation not permitted"), std::string::npos) << run.out;
#else
  EXPECT_NE(run.out.find("Operation not supported"), std::string::npos) << run.out;
#endif
  EXPECT_EQ(platform::read_file(outside_ + "/precious"), "keep");
  clean_up(home);
}
#endif

}  // namespace
