/*
 * Checks that is_terminal answers false for a null stream, a temporary file, the NUL device and
 * the write end of a pipe.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "platform/core/owned_file.hpp"
#include "platform/core/terminal.hpp"

namespace platform {
namespace {

TEST(TerminalWindowsTest, FilesPipesAndDevicesAreNoTerminals) {
  EXPECT_FALSE(is_terminal(nullptr));
  const OwnedFile temporary(std::tmpfile());
  ASSERT_TRUE(temporary);
  EXPECT_FALSE(is_terminal(temporary.get()));
  // A character device, which _isatty alone would take for a terminal.
  const OwnedFile null_device(std::fopen("NUL", "w"));
  ASSERT_TRUE(null_device);
  EXPECT_FALSE(is_terminal(null_device.get()));

  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  // _fdopen hands each descriptor to its stream, so closing the stream closes that end as well; a
  // separate _close would close it twice.
  const OwnedFile reader(::_fdopen(ends[0], "rb"));
  const OwnedFile writer(::_fdopen(ends[1], "wb"));
  ASSERT_TRUE(reader && writer);
  EXPECT_FALSE(is_terminal(writer.get()));
}

}  // namespace
}  // namespace platform
