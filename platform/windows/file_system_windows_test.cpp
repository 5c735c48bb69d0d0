#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// A scratch directory made and checked with the standard library, so that the functions under
// test are not also the ones that judge them.
class FileSystemWindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::temp_directory_path();
    for (int i = 0;; ++i) {
      const fs::path candidate =
          base / ("file_system_windows_test." + std::to_string(::GetCurrentProcessId()) + "." +
                  std::to_string(i));
      if (fs::create_directory(candidate)) {
        root_ = windows::to_utf8(candidate.wstring());
        break;
      }
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(fs::path(windows::to_utf16(root_, "test")), ignored);
  }
  std::string at(std::string_view name) const { return join_path(root_, name); }
  static fs::path wide(const std::string& path) {
    return fs::path(windows::to_utf16(path, "test"));
  }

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

TEST(PathWindowsTest, JoinPathUsesBackslashes) {
  const std::vector<std::array<std::string_view, 3>> cases = {
      {"a", "b", "a\\b"},
      {"a\\", "b", "a\\b"},
      {"a/", "/b", "a\\b"},
      {"C:\\", "b", "C:\\b"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"C:\\Temp", ".tmpAb1", "C:\\Temp\\.tmpAb1"},
  };
  for (const auto& [a, b, joined] : cases) {
    EXPECT_EQ(join_path(a, b), joined) << a << " + " << b;
  }
}

TEST(PathWindowsTest, ParentPathAndFileNameTakeBothSeparatorsAndKeepRoots) {
  struct Case {
    std::string_view path;
    std::string_view parent;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {"C:\\a\\b", "C:\\a", "b"},
      {"C:/a/b", "C:/a", "b"},
      {"C:\\a/b\\", "C:\\a", "b"},
      {"a\\\\b", "a", "b"},
      {"a", "", "a"},
      {"C:\\a", "C:\\", "a"},
      {"C:\\", "C:\\", "C:\\"},
      {"C:a", "C:", "a"},
      {"\\a", "\\", "a"},
      {"\\\\server\\share\\dir\\file", "\\\\server\\share\\dir", "file"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\", "dir"},
      {"\\\\server\\share\\", "\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\?\\C:\\x\\y", "\\\\?\\C:\\x", "y"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
}

TEST(PathWindowsTest, AbsolutePathsNeedADriveAndASeparatorOrAreUnc) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"C:\\x", true},
      {"c:/x", true},
      {"\\\\server\\share", true},
      {"//server/share", true},
      {"\\\\?\\C:\\x", true},
      {"C:x", false},
      {"\\x", false},
      {"/x", false},
      {"x\\y", false},
      {"", false},
      {"1:\\x", false},
  };
  for (const auto& [path, absolute] : cases) {
    EXPECT_EQ(is_absolute_path(path), absolute) << path;
  }
}

TEST_F(FileSystemWindowsTest, WriteThenReadGivesTheSameBytes) {
  std::string large(1 << 20, 'x');
  large += "\0tail\xFF\r\n"s;
  const std::vector<std::string> contents = {"", "one line\n", "crlf\r\n", "nul\0inside"s, large};
  for (const std::string& content : contents) {
    write_file(at("file"), content);
    EXPECT_EQ(fs::file_size(wide(at("file"))), content.size());
    EXPECT_EQ(read_file(at("file")), content);
  }
  write_file(at("file"), "short");
  EXPECT_EQ(read_file(at("file")), "short");
}

TEST_F(FileSystemWindowsTest, NamesBeyondAsciiAndLongPathsWork) {
  const std::string name = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  write_file(at(name), "x");
  EXPECT_TRUE(fs::exists(wide(at(name))));
  EXPECT_EQ(read_file(at(name)), "x");

  // Far past MAX_PATH (260).
  std::string deep = at("deep");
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

// A narrow fopen would read these names in the ANSI code page and open another file, or none.
TEST_F(FileSystemWindowsTest, FileStreamsOpenNamesBeyondAscii) {
  struct Closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
  };
  const std::vector<std::string> names = {"plain.xml", "caf\xC3\xA9.xml",
                                          "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.xml",
                                          "tmp \xC3\xA9/report.xml"};
  fs::create_directory(wide(at("tmp \xC3\xA9")));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = at(name);
    {
      const std::unique_ptr<std::FILE, Closer> file(open_file_stream(path, "w+b"));
      ASSERT_NE(file, nullptr) << std::strerror(errno);
      ASSERT_GE(std::fputs("bytes\n", file.get()), 0);
    }
    // Binary mode: the line feed stays one byte.
    EXPECT_EQ(read_file(path), "bytes\n");
    EXPECT_TRUE(fs::exists(wide(path)));
    const std::unique_ptr<std::FILE, Closer> again(open_file_stream(path, "rb"));
    ASSERT_NE(again, nullptr) << std::strerror(errno);
    EXPECT_EQ(std::fgetc(again.get()), 'b');
  }
  errno = 0;
  EXPECT_EQ(open_file_stream(at("missing/f.xml"), "wb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  const Error error = thrown_by([&] { open_file_stream(at("bad\xFF.xml"), "wb"); });
  EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
}

TEST_F(FileSystemWindowsTest, CreateDirectoriesMakesOnlyWhatIsMissing) {
  create_directories(at("a/b\\c/"));
  EXPECT_TRUE(fs::is_directory(wide(at("a\\b\\c"))));
  write_file(at("a/b/keep"), "kept");
  create_directories(at("a\\b\\c"));
  create_directories(at("a/b"));
  EXPECT_EQ(read_file(at("a/b/keep")), "kept");
  EXPECT_NO_THROW(create_directories(root_.substr(0, 3)));
}

TEST_F(FileSystemWindowsTest, FailuresNameTheOperationPathAndKind) {
  write_file(at("file"), "x");
  fs::create_directory(wide(at("dir")));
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

// A path that changed on its way to the system would name another file.
TEST_F(FileSystemWindowsTest, PathsThatAreNotTextAreRefused) {
  for (const std::string& bad : {at("bad\xFF"), at("nul\0inside"s)}) {
    const Error error = thrown_by([&] { write_file(bad, "x"); });
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
    EXPECT_EQ(file_kind(root_), FileKind::kDirectory);
    EXPECT_TRUE(fs::is_empty(wide(root_)));
  }
}

TEST_F(FileSystemWindowsTest, FileKinds) {
  write_file(at("file"), "x");
  fs::create_directory(wide(at("dir")));
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {at("file"), FileKind::kRegular},          {at("dir"), FileKind::kDirectory},
      {at("missing"), FileKind::kMissing},       {at("file/below"), FileKind::kMissing},
      {at("missing/below"), FileKind::kMissing}, {"NUL", FileKind::kOther},
  };
  for (const auto& [path, kind] : cases) {
    EXPECT_EQ(file_kind(path), kind) << path;
  }
}

TEST_F(FileSystemWindowsTest, RemoveTreeRemovesNestedAndReadOnlyContent) {
  fs::create_directories(wide(at("top/a/b/c")));
  fs::create_directories(wide(at("top/empty")));
  write_file(at("top/file"), "x");
  write_file(at("top/a/b/c/deep"), "x");
  write_file(at("top/a/read_only"), "x");
  ASSERT_TRUE(::SetFileAttributesW(wide(at("top/a/read_only")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::SetFileAttributesW(wide(at("top/a/b")).c_str(), FILE_ATTRIBUTE_READONLY));
  // Enough entries that the directory is listed in more than one batch while it is emptied.
  for (int i = 0; i < 700; ++i) {
    write_file(at("top/a/many_with_a_long_name_to_fill_the_listing_" + std::to_string(i)), "");
  }
  EXPECT_TRUE(remove_tree(at("top")));
  EXPECT_FALSE(fs::exists(wide(at("top"))));
  EXPECT_TRUE(fs::exists(wide(root_)));
}

TEST_F(FileSystemWindowsTest, RemoveTreeOfAFileOrAMissingPath) {
  write_file(at("file"), "x");
  EXPECT_TRUE(remove_tree(at("file")));
  EXPECT_FALSE(fs::exists(wide(at("file"))));
  // Nothing was there to remove.
  EXPECT_FALSE(remove_tree(at("missing")));
  EXPECT_FALSE(remove_tree(at("file/below")));
  EXPECT_NO_THROW(remove_tree_or_throw(at("missing")));
}

// A file held open without delete sharing cannot go: the failure names it.
TEST_F(FileSystemWindowsTest, WhatCannotBeRemovedIsNamed) {
  fs::create_directories(wide(at("top/sub")));
  write_file(at("top/sub/held"), "x");
  const windows::UniqueHandle held(::CreateFileW(wide(at("top/sub/held")).c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                                 nullptr));
  ASSERT_TRUE(held.valid());
  const Error error = thrown_by([&] { remove_tree_or_throw(at("top")); });
  EXPECT_EQ(error.path(), at("top\\sub\\held"));
  EXPECT_EQ(error.kind(), ErrorKind::kPermissionDenied) << error.what();
  EXPECT_TRUE(fs::exists(wide(at("top/sub/held"))));
}

// Makes `link` a link to the directory `target`: a junction, else a symbolic link. Returns false
// when the system makes neither (wine 8 reports success for both and makes nothing).
bool make_directory_link(const std::string& link, const std::string& target) {
  const std::wstring wide_link = windows::to_utf16(link, "test");
  const std::wstring wide_target = windows::to_utf16(target, "test");
  // Unprivileged creation needs developer mode on Windows 10 and later.
  constexpr DWORD kAllowUnprivileged = 0x2;
  ::CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged);
  const DWORD attributes = ::GetFileAttributesW(wide_link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST_F(FileSystemWindowsTest, RemoveTreeNeverFollowsALinkOutOfTheTree) {
  fs::create_directories(wide(at("outside/sub")));
  write_file(at("outside/precious"), "keep");
  write_file(at("outside/sub/precious"), "keep");
  fs::create_directories(wide(at("top/a")));
  if (!make_directory_link(at("top/a/link_to_outside"), at("outside")) ||
      !make_directory_link(at("link"), at("outside"))) {
    GTEST_SKIP() << "this system makes no directory links for us (wine does not)";
  }
  EXPECT_TRUE(remove_tree(at("top")));
  EXPECT_FALSE(fs::exists(wide(at("top"))));
  // The link itself given: only the link goes.
  EXPECT_TRUE(remove_tree(at("link") + "\\"));
  EXPECT_EQ(::GetFileAttributesW(wide(at("link")).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(read_file(at("outside/precious")), "keep");
  EXPECT_EQ(read_file(at("outside/sub/precious")), "keep");
}

TEST(ProcessWindowsTest, CurrentDirectoryExecutableAndTemporaryFolder) {
  EXPECT_EQ(current_directory(), windows::to_utf8(fs::current_path().wstring()));
  const std::string executable = current_executable_path();
  EXPECT_TRUE(is_absolute_path(executable)) << executable;
  EXPECT_EQ(file_name(executable), "file_system_windows_test.exe");
  EXPECT_EQ(executable_suffix(), ".exe");
  const std::string temp = temp_directory();
  EXPECT_TRUE(is_absolute_path(temp)) << temp;
  EXPECT_NE(temp.back(), '\\');
  EXPECT_EQ(file_kind(temp), FileKind::kDirectory);
  EXPECT_EQ(current_process_id(), ::GetCurrentProcessId());
}

}  // namespace
}  // namespace platform
