/*
 * Checks the portable file-system functions against real files in a scratch directory that the
 * fixture makes for each test and removes afterwards. Paths are built with at() below that
 * directory. Where it can, a test looks at the result through std::filesystem, so that a fault
 * shared by two functions under test does not hide itself. Failures are caught with thrown_by and
 * compared field by field, and the last test needs no files of its own.
 */
#include "platform/core/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system_test.hpp"
#include "platform/core/owned_file.hpp"

// The contract of file_system.hpp, the same on every system; what one system alone does is in
// its backend's file_system_*_test.cpp, built into the same test program.
namespace platform::file_system_test {
namespace {

using namespace std::literals;

using FileSystemTest = ScratchDirectoryTest;

TEST_F(FileSystemTest, WriteThenReadGivesTheSameBytes) {
  std::string large(1 << 20, 'x');
  // The s suffix keeps the zero byte and what follows it; a plain literal would add nothing here.
  large += "\0tail\xFF\r\n"s;
  const std::vector<std::string> contents = {"", "one line\n", "crlf\r\n", "nul\0inside"s, large};
  for (const std::string& content : contents) {
    // Every round reuses one file, so the 6 bytes of "crlf\r\n" must also replace the 9 of "one
    // line\n" without a rest.
    write_file(at("file"), content);
    // The size is asked of the standard library, since line ends translated on writing and
    // translated back on reading would pass the comparison below.
    EXPECT_EQ(fs::file_size(native(at("file"))), content.size());
    EXPECT_EQ(read_file(at("file")), content);
  }
}

TEST_F(FileSystemTest, WriteReplacesTheWholeContent) {
  write_file(at("file"), "a longer first content");
  write_file(at("file"), "short");
  EXPECT_EQ(read_file(at("file")), "short");
}

TEST_F(FileSystemTest, NamesBeyondAsciiAndLongPathsWork) {
  const std::string name = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  write_file(at(name), "x");
  EXPECT_TRUE(fs::exists(native(at(name))));
  EXPECT_EQ(read_file(at(name)), "x");

  // Far past Windows' MAX_PATH (260).
  std::string deep = at("deep");
  // Each round adds a separator and 16 characters, so 30 rounds add 510 to the scratch path, well
  // over the 400 asserted below.
  for (int i = 0; i < 30; ++i) {
    deep = join_path(deep, "abcdefghijklmnop");
  }
  ASSERT_GT(deep.size(), 400u);
  create_directories(deep);
  write_file(join_path(deep, "file"), "far down");
  EXPECT_EQ(read_file(join_path(deep, "file")), "far down");
  EXPECT_EQ(file_kind(deep), FileKind::kDirectory);
  EXPECT_TRUE(remove_tree(at("deep")));
  EXPECT_EQ(file_kind(at("deep")), FileKind::kMissing);
}

// On Windows a narrow fopen would read these names in the ANSI code page and open another file,
// or none.
TEST_F(FileSystemTest, FileStreamsOpenNamesBeyondAscii) {
  const std::vector<std::string> names = {"plain.xml", "caf\xC3\xA9.xml",
                                          "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.xml",
                                          "tmp \xC3\xA9/report.xml"};
  // Opening a stream creates a file but no folder, so the folder of the last name has to be there
  // first.
  fs::create_directory(native(at("tmp \xC3\xA9")));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = at(name);
    {
      // The block ends this stream's owner before the file is read back, as the bytes from fputs
      // may still sit in the stream's buffer until it is closed.
      const OwnedFile file(open_file_stream(path, "w+b"));
      ASSERT_NE(file, nullptr) << std::strerror(errno);
      ASSERT_GE(std::fputs("bytes\n", file.get()), 0);
    }
    // Binary mode: the line feed stays one byte.
    EXPECT_EQ(read_file(path), "bytes\n");
    EXPECT_TRUE(fs::exists(native(path)));
    const OwnedFile again(open_file_stream(path, "rb"));
    ASSERT_NE(again, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::fgetc(again.get()), 'b');
  }
  // Cleared so that ENOENT below can only come from this call, not from an earlier one.
  errno = 0;
  EXPECT_EQ(open_file_stream(at("missing/f.xml"), "wb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileSystemTest, CreateDirectoriesMakesOnlyWhatIsMissing) {
  // Three levels are missing and the path ends in a separator, so this covers both the climb to
  // the parents and the trimming.
  create_directories(at("a/b/c/"));
  EXPECT_TRUE(fs::is_directory(native(at("a/b/c"))));
  write_file(at("a/b/keep"), "kept");
  create_directories(at("a/b/c"));
  create_directories(at("a/b"));
  EXPECT_EQ(read_file(at("a/b/keep")), "kept");
  // A root is there already ("/" answers EEXIST, "C:\" ERROR_ACCESS_DENIED).
  std::string root = root_;
  // Climbs until a path is its own parent, which finds the root of whatever drive or file system
  // the scratch directory is on.
  while (parent_path(root) != root) {
    root = parent_path(root);
  }
  EXPECT_NO_THROW(create_directories(root)) << root;
}

TEST_F(FileSystemTest, FailuresNameTheOperationPathAndKind) {
  write_file(at("file"), "x");
  fs::create_directory(native(at("dir")));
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
      {"create directories over a file, trailing separator",
       [&] { create_directories(at("file/")); }, "create directory", at("file/"),
       ErrorKind::kAlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = thrown_by(c.action);
    EXPECT_EQ(error.operation(), c.operation);
    // The path must be the caller's own spelling: for "file/" the separator stays in the Error,
    // although the directory is created under the trimmed name.
    EXPECT_EQ(error.path(), c.path);
    EXPECT_EQ(error.kind(), c.kind);
    // A zero here would mean that the system's code was lost on its way into the Error.
    EXPECT_NE(error.os_code(), 0);
    EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
  }
}

TEST_F(FileSystemTest, FileKinds) {
  write_file(at("file"), "x");
  fs::create_directory(native(at("dir")));
  // A path below a regular file counts as missing too, although the system may report that
  // differently from an absent name; file_kind must not throw for it.
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {at("file"), FileKind::kRegular},          {at("dir"), FileKind::kDirectory},
      {at("missing"), FileKind::kMissing},       {at("file/below"), FileKind::kMissing},
      {at("missing/below"), FileKind::kMissing},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(file_kind(path), kind) << path;
  }
}

TEST_F(FileSystemTest, RemoveTreeRemovesNestedAndReadOnlyContent) {
  fs::create_directories(native(at("top/a/b/c")));
  fs::create_directories(native(at("top/empty")));
  write_file(at("top/file"), "x");
  write_file(at("top/a/b/c/deep"), "x");
  write_file(at("top/a/read_only"), "x");
  // On Windows the read-only attribute, which refuses deletion until it is cleared.
  fs::permissions(native(at("top/a/read_only")), fs::perms::owner_read | fs::perms::group_read);
  // Enough entries that the directory is read in more than one batch while it is emptied.
  for (int i = 0; i < 700; ++i) {
    write_file(at("top/a/many_with_a_long_name_to_fill_the_listing_" + std::to_string(i)), "");
  }
  EXPECT_TRUE(remove_tree(at("top")));
  // symlink_status does not follow links, so even a dangling link left at the top would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(native(at("top")))));
  // The folder above the removed tree must survive.
  EXPECT_TRUE(fs::exists(native(root_)));
}

TEST_F(FileSystemTest, RemoveTreeOfAFileOrAMissingPath) {
  write_file(at("file"), "x");
  EXPECT_TRUE(remove_tree(at("file")));
  EXPECT_FALSE(fs::exists(native(at("file"))));
  // Nothing was there to remove.
  EXPECT_FALSE(remove_tree(at("missing")));
  // The file is gone by now, so here the parent is missing as well, and the answer is still false.
  EXPECT_FALSE(remove_tree(at("file/below")));
  // The same missing path that makes remove_tree return false is no error for the throwing
  // variant.
  EXPECT_NO_THROW(remove_tree_or_throw(at("missing")));
}

TEST(ProcessTest, CurrentDirectoryAndExecutable) {
  EXPECT_EQ(current_directory(), utf8(fs::current_path()));
  const std::string executable = current_executable_path();
  EXPECT_TRUE(is_absolute_path(executable)) << executable;
  // Ties the test to its program's name: building it under another one makes this fail.
  EXPECT_EQ(file_name(executable), "file_system_test" + std::string(executable_suffix()));
  EXPECT_TRUE(fs::is_regular_file(native(executable))) << executable;
}

}  // namespace
}  // namespace platform::file_system_test
