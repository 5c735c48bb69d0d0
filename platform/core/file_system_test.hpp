#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"

// What the file-system tests of every system share: a scratch directory made and checked with
// the standard library, so that the functions under test are not also the ones that judge them.
namespace platform::file_system_test {

namespace fs = std::filesystem;

// A UTF-8 path as the standard library takes it on every system (a narrow path would be read
// in the ANSI code page on Windows).
inline fs::path native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A path from the standard library in UTF-8.
inline std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class ScratchDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = fs::temp_directory_path();
    const std::string prefix = "file_system_test." + std::to_string(current_process_id()) + ".";
    for (int i = 0;; ++i) {
      const fs::path candidate = base / (prefix + std::to_string(i));
      if (fs::create_directory(candidate)) {
        root_ = utf8(candidate);
        break;
      }
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(native(root_), ignored);
  }
  std::string at(std::string_view name) const { return join_path(root_, name); }

  std::string root_;
};

// Calls `action`, which must throw Error, and returns it.
inline Error thrown_by(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no Error thrown";
  return Error(ErrorKind::kOther, "", "", "");
}

}  // namespace platform::file_system_test
