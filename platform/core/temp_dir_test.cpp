/*
 * Checks the random names and the life cycle of TempDir against a real file system, looking at the
 * disk mostly through std::filesystem so that the results don't rest only on the code under test.
 * The fixture makes a base directory for each test and clears it afterwards, and create_in() is
 * pointed at it. Scripted name sources with a call counter force collisions and show how many
 * names were drawn. Many tests copy the path out of an inner block, so that the disk can be looked
 * at once the destructor has run.
 */
#include "platform/core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A UTF-8 path as the standard library takes it on every system.
fs::path native(const std::string& utf8) {
  // Going through char8_t makes the path constructor read the bytes as UTF-8; plain char would be
  // read in the native narrow encoding, which on Windows may be another one.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(RandomTempNameTest, HasThePrefixAndSixCharactersOfTheAlphabet) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = random_temp_name();
    ASSERT_EQ(name.size(), 10u) << name;
    ASSERT_EQ(name.substr(0, 4), ".tmp") << name;
    ASSERT_EQ(name.find_first_not_of(kAlphabet, 4), std::string::npos) << name;
    names.insert(name);
  }
  // 62^6 names: a repeat within a thousand draws is all but impossible.
  EXPECT_GE(names.size(), 999u);
  EXPECT_NE(random_temp_name(), random_temp_name());
}

// A plain modulo of a random byte would draw the first eight characters a quarter more often
// than the others; the chi-squared sum over 60000 characters shows that as about 450, while
// uniform draws stay near 61 (the bound is many standard deviations away from both).
TEST(RandomTempNameTest, DrawsEveryCharacterUniformly) {
  std::array<int, 256> counts{};
  constexpr int kNames = 10000;
  for (int i = 0; i < kNames; ++i) {
    for (const char c : random_temp_name().substr(4)) {
      // The cast keeps the index in 0..255 even where char is signed.
      ++counts[static_cast<unsigned char>(c)];
    }
  }
  // 60000 / 62 is about 967.7 per character. Since 256 = 4 * 62 + 8, a plain modulo would give
  // eight characters about 1172 each and the other 54 about 937, adding roughly 345 + 51 to the
  // sum.
  const double expected = kNames * 6.0 / kAlphabet.size();
  double chi_squared = 0;
  for (const char c : kAlphabet) {
    const double difference = counts[static_cast<unsigned char>(c)] - expected;
    chi_squared += difference * difference / expected;
  }
  EXPECT_LT(chi_squared, 200.0);
}

// A private base directory, made and removed with the standard library.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string prefix = "temp_dir_test." + std::to_string(current_process_id()) + ".";
    // create_directory returns false for a directory that exists already, such as one left by an
    // earlier process with the same id, so the number goes up until a name is free. Other errors
    // throw and end the loop.
    for (int i = 0;; ++i) {
      const fs::path candidate = fs::temp_directory_path() / (prefix + std::to_string(i));
      if (fs::create_directory(candidate)) {
        const std::u8string text = candidate.u8string();
        base_.assign(text.begin(), text.end());
        break;
      }
    }
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(native(base_), ignored);
  }

  // A name source that hands out `names` in turn, then repeats the last one, and counts calls.
  std::function<std::string()> names_from(std::vector<std::string> names) {
    // The count lives in the fixture, so copies of the function share it, and the function must
    // not outlive the test. With two names, calls 0, 1 and 2 give indexes 0, 1 and 1. `names` must
    // not be empty, as there would be no last one to repeat.
    return [this, names = std::move(names)] {
      const std::size_t index = std::min<std::size_t>(calls_, names.size() - 1);
      ++calls_;
      return names[index];
    };
  }

  std::string base_;
  std::size_t calls_ = 0;
};

TEST_F(TempDirTest, CreatesAPrivateDirectoryRemovedWithItsContent) {
  std::string path;
  {
    const TempDir dir = TempDir::create_in(base_, random_temp_name);
    path = dir.path();
    EXPECT_EQ(parent_path(path), base_);
    EXPECT_EQ(file_name(path).substr(0, 4), ".tmp");
    EXPECT_TRUE(fs::is_directory(native(path)));
#if !defined(_WIN32)
    // On Windows the folder passes on its own access, which create_directory leaves as it is.
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so any of those being set
    // fails the check too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
#endif
    EXPECT_TRUE(fs::is_empty(native(path)));
    create_directories(join_path(path, "a/b"));
    write_file(join_path(path, "a/b/file"), "content");
  }
  // symlink_status doesn't follow links, so even a dangling link left under that name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(native(path))));
  EXPECT_TRUE(fs::exists(native(base_)));
}

TEST(TempDirCreateTest, AHomeInTheTemporaryFolderRemovedWithItsContent) {
  std::string path;
  {
    const TempDir dir = TempDir::create();
    path = dir.path();
    EXPECT_TRUE(is_absolute_path(path)) << path;
    EXPECT_EQ(parent_path(path), temp_directory());
    const std::string name = file_name(path);
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    EXPECT_TRUE(fs::is_directory(native(path)));
    create_directories(join_path(path, "a/b"));
    write_file(join_path(path, "a/b/file"), "content");
  }
  EXPECT_FALSE(fs::exists(native(path)));
}

TEST_F(TempDirTest, MovedFromObjectRemovesNothing) {
  TempDir first = TempDir::create_in(base_, random_temp_name);
  const std::string path = first.path();
  // The optional lets the test choose when the destructor runs, through reset().
  std::optional<TempDir> second(std::move(first));
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second->path(), path);
  first = TempDir();  // destroys nothing but an empty object
  EXPECT_TRUE(fs::is_directory(native(path)));
  second.reset();
  EXPECT_FALSE(fs::exists(native(path)));
}

TEST_F(TempDirTest, KeptDirectoryOutlivesTheObject) {
  std::string path;
  {
    TempDir dir = TempDir::create_in(base_, random_temp_name);
    write_file(join_path(dir.path(), "left"), "for a rerun");
    path = dir.keep();
    EXPECT_EQ(dir.path(), "");
  }
  EXPECT_EQ(read_file(join_path(path, "left")), "for a rerun");
  fs::remove_all(native(path));
}

TEST_F(TempDirTest, MoveAssignmentRemovesTheDirectoryItReplaces) {
  TempDir kept = TempDir::create_in(base_, random_temp_name);
  TempDir replaced = TempDir::create_in(base_, random_temp_name);
  const std::string kept_path = kept.path();
  const std::string replaced_path = replaced.path();
  replaced = std::move(kept);
  EXPECT_FALSE(fs::exists(native(replaced_path)));
  EXPECT_EQ(replaced.path(), kept_path);
  EXPECT_TRUE(fs::is_directory(native(kept_path)));
}

TEST_F(TempDirTest, AnExistingNameIsSkippedForTheNext) {
  fs::create_directory(native(join_path(base_, ".tmpTAKEN")));
  write_file(join_path(base_, ".tmpTAKEN/someone_elses"), "keep");
  {
    const TempDir dir = TempDir::create_in(base_, names_from({".tmpTAKEN", ".tmpFRESH"}));
    EXPECT_EQ(dir.path(), join_path(base_, ".tmpFRESH"));
    // One draw for the taken name and one for the free name.
    EXPECT_EQ(calls_, 2u);
  }
  EXPECT_EQ(read_file(join_path(base_, ".tmpTAKEN/someone_elses")), "keep");
}

TEST_F(TempDirTest, GivesUpAfterTheLastAttempt) {
  fs::create_directory(native(join_path(base_, ".tmpTAKEN")));
  try {
    // The source repeats its only name, so every attempt collides and the limit is reached.
    TempDir::create_in(base_, names_from({".tmpTAKEN"}));
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kAlreadyExists);
    EXPECT_EQ(error.reason(), "too many temporary files exist");
    EXPECT_EQ(error.path(), base_);
    EXPECT_STREQ(error.what(), ("create temporary directory in " + base_ +
                                ": already exists: too many temporary files exist")
                                   .c_str());
  }
  EXPECT_EQ(calls_, static_cast<std::size_t>(kMaxTempDirAttempts));
}

TEST_F(TempDirTest, OtherFailuresStopAtOnce) {
  const std::string missing = join_path(base_, "missing");
  try {
    TempDir::create_in(missing, names_from({".tmpABCDEF"}));
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kNotFound);
    // Here the error names the directory that could not be made, not the base as when the attempts
    // run out.
    EXPECT_EQ(error.path(), join_path(missing, ".tmpABCDEF"));
  }
  EXPECT_EQ(calls_, 1u);
}

TEST_F(TempDirTest, ARelativeBaseIsMadeAbsolute) {
  fs::create_directory(native(join_path(base_, "relative")));
  const fs::path saved = fs::current_path();
  // The current directory belongs to the whole process, so it must be restored before later tests;
  // catching Error below lets the test reach that step.
  fs::current_path(native(base_));
  std::string path;
  try {
    TempDir dir = TempDir::create_in("relative", random_temp_name);
    path = dir.keep();
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
  }
  fs::current_path(saved);
  // The path still names the directory from elsewhere.
  EXPECT_EQ(parent_path(path), join_path(base_, "relative"));
  EXPECT_TRUE(fs::is_directory(native(path)));
}

#if !defined(_WIN32)
// Changes TMPDIR, so it must stay on the main thread with no other threads running.
TEST_F(TempDirTest, CreateUsesTmpdirMadeAbsolute) {
  // An empty optional records that the variable was unset, which the end of the test restores by
  // removing it, not by setting it to an empty string.
  const std::optional<std::string> former = get_env("TMPDIR");
  const std::string relative = fs::relative(base_, fs::current_path()).string();
  // Checked before TMPDIR changes, because a failed ASSERT returns at once and would skip the
  // restoring.
  ASSERT_NE(relative.front(), '/');
  set_env("TMPDIR", relative);
  std::string path;
  try {
    const TempDir dir = TempDir::create();
    path = dir.path();
    EXPECT_EQ(path.front(), '/');
    // Compared as directories, not as text: the absolute path may still contain ".." steps from
    // the relative one.
    EXPECT_TRUE(fs::equivalent(parent_path(path), base_));
  } catch (...) {
    ADD_FAILURE() << "TempDir::create failed";
  }
  if (former) {
    set_env("TMPDIR", *former);
  } else {
    remove_env("TMPDIR");
  }
  EXPECT_FALSE(path.empty());
  EXPECT_TRUE(fs::is_empty(base_));
}
#endif

}  // namespace
}  // namespace platform
