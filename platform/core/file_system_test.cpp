#include "platform/core/file_system.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// A scratch directory made and checked with the standard library, so that the functions under
// test are not also the ones that judge them.
class FileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file_system_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string at(std::string_view name) const { return join_path(root_, name); }

  std::string root_;
};

// Calls `action`, which must throw Error, and returns it.
Error thrown_by(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no Error thrown";
  return Error(ErrorKind::kOther, "", "", "");
}

TEST(PathTest, JoinPath) {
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

TEST(PathTest, ParentPathAndFileName) {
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

TEST_F(FileSystemTest, WriteThenReadGivesTheSameBytes) {
  std::string large(1 << 20, 'x');
  large += "\0tail\xFF"s;
  const std::vector<std::string> contents = {"", "one line\n", "nul\0inside"s, large};
  for (const std::string& content : contents) {
    write_file(at("file"), content);
    EXPECT_EQ(fs::file_size(at("file")), content.size());
    EXPECT_EQ(read_file(at("file")), content);
  }
}

TEST_F(FileSystemTest, WriteReplacesTheWholeContent) {
  write_file(at("file"), "a longer first content");
  write_file(at("file"), "short");
  EXPECT_EQ(read_file(at("file")), "short");
}

TEST_F(FileSystemTest, CreateDirectoriesMakesOnlyWhatIsMissing) {
  create_directories(at("a/b/c/"));
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  write_file(at("a/b/keep"), "kept");
  create_directories(at("a/b/c"));
  create_directories(at("a/b"));
  EXPECT_EQ(read_file(at("a/b/keep")), "kept");
}

TEST_F(FileSystemTest, FailuresNameTheOperationPathAndKind) {
  write_file(at("file"), "x");
  fs::create_directory(at("dir"));
  struct Case {
    const char* what;
    std::function<void()> action;
    std::string operation;
    std::string path;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"write into a missing folder", [&] { write_file(at("missing/f"), "x"); }, "open file",
       at("missing/f"), ErrorKind::kNotFound},
      {"read a missing file", [&] { read_file(at("missing")); }, "open file", at("missing"),
       ErrorKind::kNotFound},
      {"read a directory", [&] { read_file(at("dir")); }, "read file", at("dir"),
       ErrorKind::kOther},
      {"create an existing directory", [&] { create_directory(at("dir")); }, "create directory",
       at("dir"), ErrorKind::kAlreadyExists},
      {"create below a missing folder", [&] { create_directory(at("missing/d")); },
       "create directory", at("missing/d"), ErrorKind::kNotFound},
      {"create directories over a file", [&] { create_directories(at("file")); },
       "create directory", at("file"), ErrorKind::kAlreadyExists},
      {"create directories below a file", [&] { create_directories(at("file/d/e")); },
       "create directory", at("file/d/e"), ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = thrown_by(c.action);
    EXPECT_EQ(error.operation(), c.operation);
    EXPECT_EQ(error.path(), c.path);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_NE(error.os_code(), 0);
    EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
  }
}

TEST_F(FileSystemTest, FileKindFollowsLinks) {
  write_file(at("file"), "x");
  fs::create_directory(at("dir"));
  fs::create_directory_symlink(at("dir"), at("link_to_dir"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {at("file"), FileKind::kRegular},          {at("dir"), FileKind::kDirectory},
      {at("link_to_dir"), FileKind::kDirectory}, {at("missing"), FileKind::kMissing},
      {at("file/below"), FileKind::kMissing},    {at("dangling"), FileKind::kMissing},
      {"/dev/null", FileKind::kOther},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(file_kind(path), kind) << path;
  }
}

TEST_F(FileSystemTest, RemoveTreeRemovesNestedContent) {
  fs::create_directories(at("top/a/b/c"));
  fs::create_directories(at("top/empty"));
  write_file(at("top/file"), "x");
  write_file(at("top/a/b/c/deep"), "x");
  fs::create_symlink(at("nowhere"), at("top/a/dangling"));
  // Enough entries that the directory is read in more than one batch while it is emptied.
  for (int i = 0; i < 2000; ++i) {
    write_file(at("top/a/many_" + std::to_string(i)), "");
  }
  EXPECT_TRUE(remove_tree(at("top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top"))));
}

TEST_F(FileSystemTest, RemoveTreeNeverFollowsALinkOutOfTheTree) {
  fs::create_directories(at("outside/sub"));
  write_file(at("outside/precious"), "keep");
  write_file(at("outside/sub/precious"), "keep");
  fs::create_directories(at("top/a"));
  fs::create_directory_symlink(at("outside"), at("top/a/link_to_outside"));
  fs::create_symlink(at("outside/precious"), at("top/link_to_file"));

  EXPECT_TRUE(remove_tree(at("top")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top"))));
  EXPECT_EQ(read_file(at("outside/precious")), "keep");
  EXPECT_EQ(read_file(at("outside/sub/precious")), "keep");
}

TEST_F(FileSystemTest, RemoveTreeOnALinkRemovesOnlyTheLink) {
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

TEST_F(FileSystemTest, RemoveTreeOfAFileOrAMissingPath) {
  write_file(at("file"), "x");
  EXPECT_TRUE(remove_tree(at("file")));
  EXPECT_FALSE(fs::exists(at("file")));
  // Nothing was there to remove.
  EXPECT_FALSE(remove_tree(at("missing")));
  EXPECT_FALSE(remove_tree(at("file/below")));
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

TEST(TempDirectoryTest, ComesFromTmpdirMadeAbsolute) {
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

TEST(ProcessTest, CurrentDirectoryAndExecutable) {
  EXPECT_EQ(current_directory(), fs::current_path().string());
  const std::string executable = current_executable_path();
  EXPECT_EQ(executable.front(), '/');
  EXPECT_EQ(file_name(executable), "file_system_test");
  EXPECT_TRUE(fs::equivalent(executable, "/proc/self/exe"));
}

}  // namespace
}  // namespace platform
