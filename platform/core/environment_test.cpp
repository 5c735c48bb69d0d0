#include "platform/core/environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/core/error.hpp"

namespace platform {
namespace {

using namespace std::literals;

// Owns one test variable: starts with it unset and puts back whatever was there, through the
// C library directly so that the functions under test do not check themselves. These tests
// change the environment and must run on the main thread with no other threads started.
class EnvironmentTest : public testing::Test {
 protected:
  static constexpr const char* kName = "APICK_ENVIRONMENT_TEST_VARIABLE";

  void SetUp() override {
    if (const char* value = ::getenv(kName)) {
      former_ = value;
    }
    ASSERT_EQ(c_unset(kName), 0);
  }
  void TearDown() override {
    if (former_) {
      c_set(kName, former_->c_str());
    } else {
      c_unset(kName);
    }
  }

  // The C library's own setters. On Windows the runtime's _putenv_s changes the system's
  // environment too, and an empty value removes the variable.
  static int c_set(const char* name, const char* value) {
#if defined(_WIN32)
    return ::_putenv_s(name, value);
#else
    return ::setenv(name, value, 1);
#endif
  }
  static int c_unset(const char* name) {
#if defined(_WIN32)
    return ::_putenv_s(name, "");
#else
    return ::unsetenv(name);
#endif
  }

  static bool in_snapshot(const std::string& entry) {
    const std::vector<std::string> snapshot = environment_snapshot();
    return std::find(snapshot.begin(), snapshot.end(), entry) != snapshot.end();
  }

  std::optional<std::string> former_;
};

TEST_F(EnvironmentTest, SetGetAndRemove) {
  EXPECT_EQ(get_env(kName), std::nullopt);
  set_env(kName, "first value");
  EXPECT_EQ(get_env(kName), "first value");
  EXPECT_STREQ(::getenv(kName), "first value");
  EXPECT_TRUE(in_snapshot(kName + "=first value"s));
  // Empty is a value, not the absence of one.
  set_env(kName, "");
  EXPECT_EQ(get_env(kName), "");
  remove_env(kName);
  EXPECT_EQ(get_env(kName), std::nullopt);
  EXPECT_FALSE(in_snapshot(kName + "="s));
  EXPECT_NO_THROW(remove_env(kName));
}

TEST_F(EnvironmentTest, TextIsOnlyWellFormedUtf8) {
  set_env(kName, "caf\xC3\xA9");
  EXPECT_EQ(get_env_text(kName), "caf\xC3\xA9");
#if !defined(_WIN32)
  // POSIX only: Windows holds its environment in UTF-16, so no variable there can be set to
  // bytes that are not UTF-8 (set_env refuses them); what comes out replaced instead is tested
  // in windows/environment_windows_test.cpp.
  set_env(kName, "bad \xFF\xFE");
  EXPECT_EQ(get_env(kName), "bad \xFF\xFE");
  EXPECT_EQ(get_env_text(kName), std::nullopt);
#endif
  remove_env(kName);
  EXPECT_EQ(get_env_text(kName), std::nullopt);
}

TEST_F(EnvironmentTest, InvalidNameIsRefusedWithNameAndValue) {
  try {
    set_env("A=B", "the value");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
#if defined(_WIN32)
    EXPECT_EQ(error.os_code(), ERROR_INVALID_PARAMETER);
#else
    EXPECT_EQ(error.os_code(), EINVAL);
#endif
    const std::string what = error.what();
    EXPECT_NE(what.find("A=B"), std::string::npos) << what;
    EXPECT_NE(what.find("the value"), std::string::npos) << what;
  }
  EXPECT_THROW(set_env("", "x"), Error);
  EXPECT_THROW(remove_env("A=B"), Error);
}

// The C interface would cut these at the NUL and act on another name or a shorter value.
TEST_F(EnvironmentTest, NulBytesAreRefusedNotCutShort) {
  set_env(kName, "kept");
  try {
    set_env(kName, "cut\0short"s);
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
    EXPECT_NE(std::string(error.what()).find("cut\\0short"), std::string::npos) << error.what();
  }
  EXPECT_THROW(set_env(kName + "\0x"s, "value"), Error);
  EXPECT_THROW(remove_env(kName + "\0x"s), Error);
  EXPECT_EQ(get_env(kName), "kept");
  EXPECT_EQ(get_env(kName + "\0x"s), std::nullopt);
}

TEST_F(EnvironmentTest, NameWithEqualsSignFindsNothing) {
  // getenv("NAME=B") would match this entry and return "c".
  set_env(kName, "B=c");
  EXPECT_EQ(get_env(kName + "=B"s), std::nullopt);
  EXPECT_EQ(get_env(""), std::nullopt);
}

}  // namespace
}  // namespace platform
