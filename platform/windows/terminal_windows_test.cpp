#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "platform/core/terminal.hpp"

namespace platform {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

TEST(TerminalWindowsTest, FilesPipesAndDevicesAreNoTerminals) {
  EXPECT_FALSE(is_terminal(nullptr));
  const File temporary(std::tmpfile());
  ASSERT_TRUE(temporary);
  EXPECT_FALSE(is_terminal(temporary.get()));
  // A character device, which _isatty alone would take for a terminal.
  const File null_device(std::fopen("NUL", "w"));
  ASSERT_TRUE(null_device);
  EXPECT_FALSE(is_terminal(null_device.get()));

  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  const File reader(::_fdopen(ends[0], "rb"));
  const File writer(::_fdopen(ends[1], "wb"));
  ASSERT_TRUE(reader && writer);
  EXPECT_FALSE(is_terminal(writer.get()));
}

}  // namespace
}  // namespace platform
