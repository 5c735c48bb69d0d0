#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/core/owned_file.hpp"

namespace platform {

// A report's file for the reporters' tests, read back whole.

// A temporary file, removed when closed; empty, with a test failure, when none can be made.
inline OwnedFile open_temporary() {
  OwnedFile file(std::tmpfile());
  if (!file) {
    ADD_FAILURE() << "tmpfile failed";
  }
  return file;
}

// All that `file` holds, read from its start.
inline std::string read_all(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, count);
  }
  EXPECT_EQ(std::ferror(file), 0);
  return text;
}

}  // namespace platform
