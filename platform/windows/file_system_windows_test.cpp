#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/file_system_test.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"

// What file_system.hpp does on Windows alone: both separators, roots and UNC paths, text that
// is not UTF-8, read-only entries, open handles, links and junctions, TMP.
namespace platform::file_system_test {
namespace {

using namespace std::literals;

using FileSystemWindowsTest = ScratchDirectoryTest;

fs::path wide(const std::string& path) {
  return native(path);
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

// A name that is not UTF-8 could not reach the system unchanged.
TEST_F(FileSystemWindowsTest, FileStreamsRefuseNamesThatAreNotText) {
  const Error error = thrown_by([&] { open_file_stream(at("bad\xFF.xml"), "wb"); });
  EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
}

TEST_F(FileSystemWindowsTest, CreateDirectoriesTakesBothSeparators) {
  create_directories(at("a/b\\c/"));
  EXPECT_TRUE(fs::is_directory(wide(at("a\\b\\c"))));
  write_file(at("a/b/keep"), "kept");
  create_directories(at("a\\b\\c"));
  create_directories(at("a/b"));
  EXPECT_EQ(read_file(at("a/b/keep")), "kept");
  EXPECT_NO_THROW(create_directories(root_.substr(0, 3)));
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

TEST(FileKindWindowsTest, ADeviceIsNeitherFileNorDirectory) {
  EXPECT_EQ(file_kind("NUL"), FileKind::kOther);
}

// A read-only directory, like a read-only file, refuses deletion until the attribute is cleared.
TEST_F(FileSystemWindowsTest, RemoveTreeClearsReadOnlyDirectories) {
  fs::create_directories(wide(at("top/a/b/c")));
  write_file(at("top/a/b/c/deep"), "x");
  write_file(at("top/a/read_only"), "x");
  ASSERT_TRUE(::SetFileAttributesW(wide(at("top/a/read_only")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(::SetFileAttributesW(wide(at("top/a/b")).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(remove_tree(at("top")));
  EXPECT_FALSE(fs::exists(wide(at("top"))));
  EXPECT_TRUE(fs::exists(wide(root_)));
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

TEST(ProcessWindowsTest, ExecutableAndTemporaryFolder) {
  EXPECT_TRUE(is_absolute_path(current_executable_path()));
  EXPECT_EQ(executable_suffix(), ".exe");
  const std::string temp = temp_directory();
  EXPECT_TRUE(is_absolute_path(temp)) << temp;
  EXPECT_NE(temp.back(), '\\');
  EXPECT_EQ(file_kind(temp), FileKind::kDirectory);
  EXPECT_EQ(current_process_id(), ::GetCurrentProcessId());
}

// Puts TMP back as it was when it leaves.
class TmpRestorer {
 public:
  TmpRestorer() : saved_(get_env("TMP")) {}
  ~TmpRestorer() {
    try {
      if (saved_) {
        set_env("TMP", *saved_);
      } else {
        remove_env("TMP");
      }
    } catch (const Error&) {
      ADD_FAILURE() << "TMP could not be put back";
    }
  }
  TmpRestorer(const TmpRestorer&) = delete;
  TmpRestorer& operator=(const TmpRestorer&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The system's "file name is too long" alone would leave the user guessing which setting.
TEST(TempDirectoryWindowsTest, AFolderTheSystemCannotGiveNamesTheVariableItCameFrom) {
  const TmpRestorer restorer;
  const std::string too_long = "C:\\" + std::string(400, 'a');
  set_env("TMP", too_long);
  try {
    const std::string folder = temp_directory();
    ADD_FAILURE() << "got " << folder;
  } catch (const Error& error) {
    EXPECT_EQ(error.operation(), "get temporary directory from") << error.what();
    EXPECT_EQ(error.path(), "TMP=" + too_long) << error.what();
  }
}

// A lone surrogate, which Windows allows in a name, comes out of UTF-16 as U+FFFD: the folder so
// named is another one, and each home made there would fail as "path not found". The name is
// refused instead, naming the variable.
TEST_F(FileSystemWindowsTest, AFolderWhoseNameIsNotUnicodeIsRefusedNamingTheVariable) {
  const TmpRestorer restorer;
  // The name is refused before the folder is looked at, so it need not exist (wine, which keeps
  // names in UTF-8, cannot make it).
  const std::wstring folder = wide(root_).wstring() + L"\\t\xD800mp";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", folder.c_str())) << ::GetLastError();
  for (const auto& [label, attempt] :
       {std::pair<const char*, std::function<void()>>{"temp_directory", [] { temp_directory(); }},
        {"TempDir::create", [] { TempDir::create(); }}}) {
    const Error error = thrown_by(attempt);
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << label << ": " << error.what();
    EXPECT_EQ(error.operation(), "get temporary directory from") << label;
    EXPECT_EQ(error.path(), "TMP=" + root_ + "\\t\xEF\xBF\xBDmp") << label;
    EXPECT_NE(error.reason().find("not valid Unicode (it holds a lone surrogate"),
              std::string::npos)
        << error.what();
    EXPECT_NE(error.reason().find("set TMP to a folder with a valid name"), std::string::npos)
        << error.what();
  }
}

// Windows keeps a deleted directory's name until its last handle closes, and refuses to create
// one of that name meanwhile (with ERROR_ACCESS_DENIED; wine says ERROR_ALREADY_EXISTS).
// create_directory calls such a name taken, so that TempDir tries the next one, where any other
// refusal would end its search.
TEST_F(FileSystemWindowsTest, ANameBeingDeletedIsTaken) {
  const std::string pending = at(".tmpGOING");
  fs::create_directory(wide(pending));
  const windows::UniqueHandle held(
      ::CreateFileW(wide(pending).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(::RemoveDirectoryW(wide(pending).c_str()));

  const Error error = thrown_by([&] { create_directory(pending, Access::kOwnerOnly); });
  EXPECT_EQ(error.kind(), ErrorKind::kAlreadyExists) << error.what();
  int calls = 0;
  const TempDir dir = TempDir::create_in(root_, [&calls] {
    return ++calls == 1 ? std::string(".tmpGOING") : std::string(".tmpFRESH");
  });
  EXPECT_EQ(dir.path(), at(".tmpFRESH"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace platform::file_system_test
