/*
 * Follows a suite::IsolatedHome through its life: constructing it makes a private temporary
 * directory and points VTL_HOME there, and ending it removes the directory and gives the variable
 * back. The tests end it by release(), by leaving the block or by an exception, then check the
 * file system and the environment. Paths are copied out of the block so that they can still be
 * checked once the home is gone. Tests that set variables themselves declare a SavedVariable
 * first, so that it is destroyed last, after the home has done its own restoring.
 */
#include "support/isolated_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/file_system.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/case_failure.hpp"

namespace {

// Gives a variable of the test process back its state when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(std::string name)
      : name_(std::move(name)), value_(platform::get_env(name_)) {}
  ~SavedVariable() {
    // Unset and empty are different states, so a variable that was unset is removed, not set to
    // "".
    if (value_) {
      platform::set_env(name_, *value_);
    } else {
      platform::remove_env(name_);
    }
  }

 private:
  // Must stay declared above value_: members are initialized in declaration order, and value_ is
  // looked up by this name.
  std::string name_;
  std::optional<std::string> value_;
};

// In before, nullopt means the variable is unset; after is what get_env must return once the home
// is released.
struct FormerValueCase {
  const char* what;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

TEST(IsolatedHome, GivesVtlHomeBackItsFormerState) {
  const SavedVariable saved("VTL_HOME");
  const std::vector<FormerValueCase> cases = {
      {"unset stays unset, not empty", std::nullopt, std::nullopt},
      {"text comes back", "/some/where else", "/some/where else"},
      {"empty text comes back", "", ""},
      {"not UTF-8 counts as absent", "/bad\xFF", std::nullopt},
  };
  for (const FormerValueCase& c : cases) {
    if (c.before) {
      platform::set_env("VTL_HOME", *c.before);
    } else {
      platform::remove_env("VTL_HOME");
    }
    {
      suite::IsolatedHome home;
      EXPECT_EQ(platform::get_env("VTL_HOME"), home.path()) << c.what;
      home.release();
      EXPECT_EQ(platform::get_env("VTL_HOME"), c.after) << c.what;
    }
    // The destructor has now run after release(), and must not have changed the variable a second
    // time.
    EXPECT_EQ(platform::get_env("VTL_HOME"), c.after) << c.what << " (after destruction)";
  }
}

TEST(IsolatedHome, IsAPrivateFreshDirectoryRemovedWithItsContents) {
  std::string path;
  {
    suite::IsolatedHome home;
    path = home.path();
    EXPECT_EQ(platform::file_name(path).substr(0, 4), ".tmp");
    // The four characters of ".tmp" and six more.
    EXPECT_EQ(platform::file_name(path).size(), 10u);
    EXPECT_EQ(platform::parent_path(path), platform::temp_directory());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    platform::create_directories(path + "/yurnery/x");
    platform::write_file(path + "/yurnery/x/info.json", "{}");
    home.release();
    // Checked while home is still in scope, so the removal is the work of release() and not of the
    // destructor.
    EXPECT_EQ(platform::file_kind(path), platform::FileKind::kMissing);
  }
}

TEST(IsolatedHome, AnAbortedScenarioStillRemovesItsHomeAndRestoresTheVariable) {
  const SavedVariable saved("VTL_HOME");
  platform::set_env("VTL_HOME", "before");
  std::string path;
  try {
    suite::IsolatedHome home;
    path = home.path();
    platform::write_file(path + "/file", "x");
    // Unwinding destroys home without a call of release(), so the destructor alone must clean up.
    throw platform::CaseFailure("check failed");
  } catch (const platform::CaseFailure&) {
  }
  EXPECT_EQ(platform::file_kind(path), platform::FileKind::kMissing);
  EXPECT_EQ(platform::get_env("VTL_HOME"), "before");
}

// With --keep-home, only a scenario that is failing leaves its home, and says where; the
// variable is given back either way.
TEST(IsolatedHome, KeepsTheHomeOfAFailingScenarioOnlyWhenAsked) {
  const SavedVariable saved("VTL_HOME");
  const struct {
    const char* what;
    bool keep_home;
    bool fails;
    bool kept;
  } rows[] = {
      {"asked, failing", true, true, true},
      {"asked, ended without release", true, false, false},
      {"not asked, failing", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    platform::set_env("VTL_HOME", "before");
    platform::CaseContext context(row.keep_home);
    // Context and scope are declared outside the try block, so both are still there when home is
    // destroyed during unwinding.
    const platform::CaseContext::Scope scope(&context);
    std::string path;
    try {
      suite::IsolatedHome home;
      path = home.path();
      platform::write_file(path + "/record", "x");
      if (row.fails) {
        throw platform::CaseFailure("check failed");
      }
    } catch (const platform::CaseFailure&) {
    }
    EXPECT_EQ(platform::get_env("VTL_HOME"), "before");
    if (row.kept) {
      EXPECT_EQ(context.kept_home(), path);
      EXPECT_EQ(platform::read_file(path + "/record"), "x");
      // Nothing else removes a kept home, so the test does it.
      EXPECT_TRUE(platform::remove_tree(path));
    } else {
      EXPECT_EQ(context.kept_home(), "");
      EXPECT_EQ(platform::file_kind(path), platform::FileKind::kMissing);
    }
  }
}

TEST(IsolatedHome, FailsAsAnUnexpectedErrorWhenTheDirectoryCannotBeCreated) {
  const SavedVariable saved_home("VTL_HOME");
  const SavedVariable saved_tmp("TMPDIR");
  platform::set_env("VTL_HOME", "before");
  platform::set_env("TMPDIR", "/nonexistent-apick-base");
  try {
    suite::IsolatedHome home;
    FAIL() << "no failure";
  } catch (const platform::CaseFailure& failure) {
    EXPECT_EQ(failure.message().rfind("unexpected error: ", 0), 0u) << failure.message();
    EXPECT_NE(failure.message().find("/nonexistent-apick-base/.tmp"), std::string::npos)
        << failure.message();
    EXPECT_NE(failure.message().find("not found"), std::string::npos) << failure.message();
  }
  // The constructor threw, so no destructor ran for home: the constructor itself must leave the
  // variable as it was.
  EXPECT_EQ(platform::get_env("VTL_HOME"), "before");
}

}  // namespace
