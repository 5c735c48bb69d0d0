#include "platform/windows/console_text.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/core/owned_file.hpp"

namespace platform::windows {
namespace {

using namespace std::literals;

// What a console is given for the report's UTF-8: the characters themselves, whatever the
// console's code page, and a replacement for bytes that are no UTF-8.
TEST(ConsoleTextTest, GivesTheConsoleTheCharactersTheBytesHold) {
  struct Row {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  };
  const Row rows[] = {
      {"empty", "", L""},
      {"ascii_and_line_ends", "ok\r\nnext\n", L"ok\r\nnext\n"},
      {"latin_and_cjk", "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC", L"\u00E9\u65E5\u672C"},
      {"beyond_the_bmp", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"nul_byte", "a\0b"s, L"a\0b"s},
      {"escape_sequences", "\x1b[31mFAILED\x1b[0m", L"\x1b[31mFAILED\x1b[0m"},
      {"not_utf8", "x\xFFy\xE6\x97", L"x\uFFFDy\uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(console_text(row.utf8), row.utf16);
  }
}

// Only a console takes text: files, pipes and the NUL device (a character device, which
// _isatty alone would take for a console) keep getting bytes.
TEST(ConsoleTextTest, OnlyAConsoleIsWrittenAsText) {
  EXPECT_FALSE(is_console(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(is_console(nullptr));
  EXPECT_EQ(stream_handle(nullptr), INVALID_HANDLE_VALUE);
  const OwnedFile temporary(std::tmpfile());
  ASSERT_TRUE(temporary);
  EXPECT_FALSE(is_console(stream_handle(temporary.get())));
  const OwnedFile null_device(std::fopen("NUL", "w"));
  ASSERT_TRUE(null_device);
  EXPECT_FALSE(is_console(stream_handle(null_device.get())));
  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  const OwnedFile reader(::_fdopen(ends[0], "rb"));
  const OwnedFile writer(::_fdopen(ends[1], "wb"));
  ASSERT_TRUE(reader && writer);
  EXPECT_FALSE(is_console(stream_handle(writer.get())));
}

}  // namespace
}  // namespace platform::windows
