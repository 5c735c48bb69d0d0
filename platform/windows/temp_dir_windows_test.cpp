#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

fs::path wide(const std::string& path) {
  return fs::path(windows::to_utf16(path, "test"));
}

TEST(TempDirWindowsTest, AHomeInTheTemporaryFolderRemovedWithItsContent) {
  std::string path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    EXPECT_TRUE(is_absolute_path(path)) << path;
    EXPECT_EQ(parent_path(path), temp_directory());
    const std::string name = file_name(path);
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    EXPECT_TRUE(fs::is_directory(wide(path)));
    create_directories(join_path(path, "a\\b"));
    write_file(join_path(path, "a\\b\\file"), "content");
  }
  EXPECT_FALSE(fs::exists(wide(path)));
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
TEST(TempDirWindowsTest, AFolderTheSystemCannotGiveNamesTheVariableItCameFrom) {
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

// A private base folder, made and removed with the standard library.
class TempDirWindowsBase : public testing::Test {
 protected:
  void SetUp() override {
    base_ = join_path(temp_directory(),
                      "temp_dir_windows_test." + std::to_string(::GetCurrentProcessId()));
    fs::create_directory(wide(base_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(wide(base_), ignored);
  }

  std::string base_;
};

// Windows keeps a deleted directory's name until its last handle closes, and refuses to create
// one of that name meanwhile (with ERROR_ACCESS_DENIED; wine says ERROR_ALREADY_EXISTS). Such a
// name counts as taken: the next one is tried, where any other refusal would end the search.
TEST_F(TempDirWindowsBase, ANameBeingDeletedIsSkippedForTheNext) {
  const std::string pending = join_path(base_, ".tmpGOING");
  fs::create_directory(wide(pending));
  const windows::UniqueHandle held(
      ::CreateFileW(wide(pending).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(::RemoveDirectoryW(wide(pending).c_str()));

  int calls = 0;
  const TempDir dir = TempDir::create_in(base_, [&calls] {
    return ++calls == 1 ? std::string(".tmpGOING") : std::string(".tmpFRESH");
  });
  EXPECT_EQ(dir.path(), join_path(base_, ".tmpFRESH"));
  EXPECT_EQ(calls, 2);
}

TEST_F(TempDirWindowsBase, ARelativeBaseIsMadeAbsolute) {
  fs::create_directory(wide(join_path(base_, "relative")));
  const std::string saved = current_directory();
  ASSERT_TRUE(::SetCurrentDirectoryW(wide(base_).c_str()));
  std::string path;
  try {
    TempDir dir = TempDir::create_in("relative", random_temp_name);
    path = dir.keep();
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
  }
  ASSERT_TRUE(::SetCurrentDirectoryW(wide(saved).c_str()));
  // The path still names the directory from elsewhere.
  EXPECT_EQ(parent_path(path), join_path(base_, "relative"));
  EXPECT_TRUE(fs::is_directory(wide(path)));
}

}  // namespace
}  // namespace platform
