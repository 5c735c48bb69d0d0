#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/file_system_test.hpp"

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
