#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <grp.h>
#include <sys/mount.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/file_system_test.hpp"
#include "platform/core/temp_dir.hpp"

// What file_system.hpp does on POSIX alone: '/' paths, symbolic links, devices, TMPDIR.
namespace platform::file_system_test {
namespace {

using FileSystemPosixTest = ScratchDirectoryTest;

TEST(PathPosixTest, JoinPath) {
  const std::vector<std::array<std::string_view, 3>> cases = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"a", "/b", "a/b"},
      {"/", "b", "/b"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"/tmp/x", ".tmpAb1", "/tmp/x/.tmpAb1"},
  };
  for (const auto& [a, b, joined] : cases) {
    EXPECT_EQ(join_path(a, b), joined) << a << " + " << b;
  }
}

TEST(PathPosixTest, ParentPathAndFileName) {
  struct Case {
    std::string_view path;
    std::string_view parent;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a", "b"}, {"a/b", "a", "b"}, {"a", "", "a"},
      {"/a", "/", "a"},    {"/", "/", "/"},   {"a/b/", "a", "b"},
      {"a//b", "a", "b"},  {"", "", ""},      {"/tmp/.tmpAb1", "/tmp", ".tmpAb1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
}

// Windows takes the missing folder for the file itself and names that instead.
TEST_F(FileSystemPosixTest, CreateDirectoriesBelowAFileNamesThePathAsked) {
  write_file(at("file"), "x");
  const Error error = thrown_by([&] { create_directories(at("file/d/e")); });
  EXPECT_EQ(error.operation(), "create directory");
  EXPECT_EQ(error.path(), at("file/d/e"));
  EXPECT_EQ(error.kind(), ErrorKind::kOther) << error.what();
  EXPECT_NE(error.os_code(), 0);
}

TEST_F(FileSystemPosixTest, FileKindFollowsLinks) {
  fs::create_directory(at("dir"));
  fs::create_directory_symlink(at("dir"), at("link_to_dir"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {at("link_to_dir"), FileKind::kDirectory},
      {at("dangling"), FileKind::kMissing},
      {"/dev/null", FileKind::kOther},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(file_kind(path), kind) << path;
  }
}

TEST_F(FileSystemPosixTest, RemoveTreeNeverFollowsALinkOutOfTheTree) {
  fs::create_directories(at("outside/sub"));
  write_file(at("outside/precious"), "keep");
  write_file(at("outside/sub/precious"), "keep");
  fs::create_directories(at("top/a"));
  fs::create_directory_symlink(at("outside"), at("top/a/link_to_outside"));
  fs::create_symlink(at("outside/precious"), at("top/link_to_file"));
  fs::create_symlink(at("nowhere"), at("top/a/dangling"));

  EXPECT_TRUE(remove_tree(at("top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top"))));
  EXPECT_EQ(read_file(at("outside/precious")), "keep");
  EXPECT_EQ(read_file(at("outside/sub/precious")), "keep");
}

TEST_F(FileSystemPosixTest, RemoveTreeOnALinkRemovesOnlyTheLink) {
  fs::create_directories(at("target/sub"));
  write_file(at("target/sub/precious"), "keep");
  fs::create_directory_symlink(at("target"), at("link"));
  fs::create_directory_symlink(at("target"), at("link_with_slash"));

  EXPECT_TRUE(remove_tree(at("link")));
  // A trailing slash would make the system resolve the link; it must still not be followed.
  EXPECT_TRUE(remove_tree(at("link_with_slash") + "/"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link_with_slash"))));
  EXPECT_EQ(read_file(at("target/sub/precious")), "keep");
}

mode_t mode_of(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
  return status.st_mode & 07777;
}

// Run as an ordinary user too (the suite's CI runs it so): root may remove anything whatever
// the permissions, which hides what this checks.
TEST_F(FileSystemPosixTest, RemoveTreeGivesTheOwnerBackFoldersClosedToIt) {
  fs::create_directories(at("outside/sub"));
  write_file(at("outside/sub/precious"), "keep");
  fs::create_directories(at("top/a/b"));
  write_file(at("top/a/b/file"), "x");
  fs::create_directory_symlink(at("outside"), at("top/a/link_to_outside"));
  const std::vector<std::pair<std::string, mode_t>> folders = {
      {"top/read_only", 0500},  {"top/closed", 0000},       {"top/no_search", 0600},
      {"top/write_only", 0300}, {"top/closed/inner", 0000},
  };
  for (const auto& [name, mode] : folders) {
    fs::create_directories(at(name));
    write_file(join_path(at(name), "file"), "x");
  }
  // From the deepest up, as `chmod -R a-w` leaves a tree.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    ASSERT_EQ(::chmod(at(folder->first).c_str(), folder->second), 0);
  }
  for (const char* name : {"top/a/b", "top/a", "top"}) {
    ASSERT_EQ(::chmod(at(name).c_str(), 0555), 0);
  }
  // Outside the tree, reached only through a link: never changed.
  ASSERT_EQ(::chmod(at("outside/sub").c_str(), 0500), 0);
  ASSERT_EQ(::chmod(at("outside").c_str(), 0500), 0);

  EXPECT_NO_THROW(remove_tree_or_throw(at("top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top"))));
  // The top itself closed to everyone.
  fs::create_directories(at("closed_top/inner"));
  write_file(at("closed_top/inner/file"), "x");
  ASSERT_EQ(::chmod(at("closed_top").c_str(), 0), 0);
  EXPECT_NO_THROW(remove_tree_or_throw(at("closed_top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("closed_top"))));
  EXPECT_EQ(mode_of(at("outside")), 0500u);
  EXPECT_EQ(mode_of(at("outside/sub")), 0500u);
  EXPECT_EQ(read_file(at("outside/sub/precious")), "keep");
  fs::permissions(at("outside"), fs::perms::owner_all);
  fs::permissions(at("outside/sub"), fs::perms::owner_all);
}

// Sets the soft limit on open descriptors for one test, and puts back what was there.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &former_), 0);
    rlimit lowered = former_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
  }
  ~DescriptorLimit() { static_cast<void>(::setrlimit(RLIMIT_NOFILE, &former_)); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit former_{};
};

// Deeper than the descriptors allowed, and than a path may be long: each level is made through
// its parent's descriptor.
TEST_F(FileSystemPosixTest, RemoveTreeReachesAnyDepthWithFewDescriptors) {
  constexpr int kDepth = 2000;
  fs::create_directory(at("top"));
  int fd = ::open(at("top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < kDepth; ++depth) {
    if (depth % 100 == 0) {
      const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
    }
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << depth << ": " << std::strerror(errno);
    const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(below, 0);
    ::close(fd);
    fd = below;
  }
  // A read-only folder deep down, past the levels the walk holds open.
  ASSERT_EQ(::fchmod(fd, 0500), 0);
  ::close(fd);
  {
    const DescriptorLimit limit(64);
    EXPECT_NO_THROW(remove_tree_or_throw(at("top")));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top"))));
}

#if defined(__linux__)
// Linux: what is mounted in a tree, tried as root in a mount namespace of this test's own, so
// that nothing it mounts is seen outside it or outlives it.
class MountPosixTest : public ScratchDirectoryTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "mounting needs root (the suite's CI runs this test as root)";
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
    }
    ScratchDirectoryTest::SetUp();
    fs::create_directories(at("outside"));
#if !defined(APICK_LINUX_FAST_PATHS)
    // The portable build tells file systems apart by their devices alone, as macOS and the BSDs
    // have no binding of a folder onto another of the same device: what is bound here is of a
    // device of its own.
    ASSERT_EQ(::mount("tmpfs", at("outside").c_str(), "tmpfs", 0, "size=1m"), 0)
        << std::strerror(errno);
#endif
    fs::create_directories(at("outside/sub"));
    write_file(at("outside/sub/precious"), "keep");
  }

  void TearDown() override {
    static_cast<void>(::umount2(at("outside").c_str(), MNT_DETACH));
    ScratchDirectoryTest::TearDown();
  }

  // Binds outside/ onto `name` (a folder of the same device, told apart by its mount), and
  // mounts a tmpfs on `tmpfs_name` with a file in it.
  void mount_in(const std::string& name, const std::string& tmpfs_name) {
    fs::create_directories(at(name));
    ASSERT_EQ(::mount(at("outside").c_str(), at(name).c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    fs::create_directories(at(tmpfs_name));
    ASSERT_EQ(::mount("tmpfs", at(tmpfs_name).c_str(), "tmpfs", 0, "size=1m"), 0)
        << std::strerror(errno);
    write_file(at(tmpfs_name + "/on_tmpfs"), "x");
  }

  void expect_outside_kept() {
    EXPECT_EQ(read_file(at("outside/sub/precious")), "keep");
  }
};

TEST_F(MountPosixTest, RemoveTreeNeverEntersAMountInsideIt) {
  fs::create_directories(at("top/a"));
  write_file(at("top/a/file"), "x");
  mount_in("top/a/bound", "top/tmpfs");
#if defined(APICK_LINUX_FAST_PATHS)
  // Detached, which uncovers the empty folders below, which go as any other.
  EXPECT_NO_THROW(remove_tree_or_throw(at("top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top"))));
#else
  // The portable build detaches nothing: the mount is left, and named.
  const Error error = thrown_by([&] { remove_tree_or_throw(at("top")); });
  EXPECT_EQ(error.operation(), "detach mount point");
  EXPECT_TRUE(error.path() == at("top/a/bound") || error.path() == at("top/tmpfs")) << error.what();
  static_cast<void>(::umount2(at("top/a/bound").c_str(), MNT_DETACH));
  static_cast<void>(::umount2(at("top/tmpfs").c_str(), MNT_DETACH));
#endif
  expect_outside_kept();
}

// Where this process may not detach it (an ordinary user), the mount and the folders above it
// are left, and the failure names the mount point.
TEST_F(MountPosixTest, AMountThatCannotBeDetachedIsLeftAndNamed) {
  fs::create_directories(at("top/a"));
  mount_in("top/a/bound", "top/tmpfs_unused");
  static_cast<void>(::umount2(at("top/tmpfs_unused").c_str(), MNT_DETACH));
  write_file(at("top/a/file"), "x");
  constexpr uid_t kNobody = 65534;
  for (const char* name : {"", "top", "top/a", "top/a/file", "top/tmpfs_unused"}) {
    ASSERT_EQ(::lchown(at(name).c_str(), kNobody, kNobody), 0) << name;
  }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string said;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      said = "could not become an ordinary user";
    } else {
      try {
        remove_tree_or_throw(at("top"));
        said = "removed";
      } catch (const Error& error) {
        said = error.what();
      }
    }
    // A short or failed write shows as a wrong report in the parent.
    const bool written =
        ::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(said.rfind("detach mount point " + at("top/a/bound") + ": ", 0), 0u) << said;
#if defined(APICK_LINUX_FAST_PATHS)
  EXPECT_NE(said.find("Operation not permitted"), std::string::npos) << said;
#else
  EXPECT_NE(said.find("Operation not supported"), std::string::npos) << said;
#endif
  expect_outside_kept();
  EXPECT_FALSE(fs::exists(at("top/a/file")));
  EXPECT_FALSE(fs::exists(at("top/tmpfs_unused")));
  static_cast<void>(::umount2(at("top/a/bound").c_str(), MNT_DETACH));
}

// A temporary directory that something was mounted over since it was made: detached, and then
// removed as made.
TEST_F(MountPosixTest, ATempDirMountedOverIsDetachedFirst) {
  int counter = 0;
  std::string path;
  {
    TempDir dir = TempDir::create_in(root_, [&] { return "home" + std::to_string(counter++); });
    path = dir.path();
    write_file(join_path(path, "ours"), "x");
    ASSERT_EQ(::mount(at("outside").c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
#if defined(APICK_LINUX_FAST_PATHS)
    EXPECT_NO_THROW(dir.remove());
#else
    const Error error = thrown_by([&] { dir.remove(); });
    EXPECT_EQ(error.operation(), "detach mount point");
    EXPECT_EQ(error.path(), path);
    static_cast<void>(::umount2(path.c_str(), MNT_DETACH));
#endif
  }
  expect_outside_kept();
#if defined(APICK_LINUX_FAST_PATHS)
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
#endif
}
#endif

// Sets or unsets TMPDIR for one test and puts back what was there. Only for tests that run on
// the main thread with no other threads started.
class TmpdirGuard {
 public:
  explicit TmpdirGuard(const std::optional<std::string>& value) : former_(get_env("TMPDIR")) {
    set(value);
  }
  ~TmpdirGuard() { set(former_); }
  TmpdirGuard(const TmpdirGuard&) = delete;
  TmpdirGuard& operator=(const TmpdirGuard&) = delete;

 private:
  static void set(const std::optional<std::string>& value) {
    if (value) {
      set_env("TMPDIR", *value);
    } else {
      remove_env("TMPDIR");
    }
  }
  std::optional<std::string> former_;
};

TEST(TempDirectoryPosixTest, ComesFromTmpdirMadeAbsolute) {
  const std::string cwd = fs::current_path().string();
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/scratch", "/var/scratch"},
      {"relative/tmp", cwd + "/relative/tmp"},
  };
  for (const auto& [tmpdir, expected] : cases) {
    TmpdirGuard guard(tmpdir);
    EXPECT_EQ(temp_directory(), expected) << tmpdir.value_or("(unset)");
  }
}

TEST(ProcessPosixTest, ExecutableIsThisOne) {
  const std::string executable = current_executable_path();
  EXPECT_EQ(executable.front(), '/');
  EXPECT_EQ(executable_suffix(), "");
  EXPECT_TRUE(fs::equivalent(executable, "/proc/self/exe"));
}

}  // namespace
}  // namespace platform::file_system_test
