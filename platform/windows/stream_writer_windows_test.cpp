#include "platform/core/stream_writer.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/owned_file.hpp"
#include "platform/windows/unique_handle.hpp"

namespace platform {
namespace {

using namespace std::literals;

// The report in the pieces it is written in: a character cut between two writes, bytes that
// are no UTF-8, a NUL, CR LF.
const std::vector<std::string> kPieces = {"path C:\\t\xC3", "\xA9\xE6\x97", "\xA5\xE6\x9C\xAC\r\n",
                                          "raw \xFF\0 end\n"s};

// Redirected output is bytes, and stays exactly the bytes written.
TEST(StreamWriterWindowsTest, AFileGetsTheBytesAsTheyAre) {
  const OwnedFile file(std::tmpfile());
  ASSERT_TRUE(file);
  ASSERT_EQ(::_setmode(::_fileno(file.get()), _O_BINARY), _O_BINARY);
  StreamWriter writer(file.get());
  std::string expected;
  for (const std::string& piece : kPieces) {
    EXPECT_TRUE(writer.write(piece));
    expected += piece;
  }
  EXPECT_TRUE(writer.flush());
  std::rewind(file.get());
  std::string read(expected.size() + 16, '\0');
  read.resize(std::fread(read.data(), 1, read.size(), file.get()));
  EXPECT_EQ(read, expected);
}

// A console shows the characters, whatever its code page, also one cut between two writes.
// Only where this process can have a console of its own: wine without a display gives one whose
// handles answer no console call, and then only the choice and the conversion are tested
// (console_text_test, Utf8PiecesTest); where the console cannot be read back, only the writes.
TEST(StreamWriterWindowsTest, AConsoleShowsTheTextTheBytesHold) {
  static_cast<void>(::FreeConsole());
  if (!::AllocConsole()) {
    GTEST_SKIP() << "no console to be had here: error " << ::GetLastError();
  }
  struct ConsoleFreer {
    ~ConsoleFreer() { static_cast<void>(::FreeConsole()); }
  } free_console;
  static_cast<void>(::SetConsoleOutputCP(437));
  const windows::UniqueHandle console(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(console.valid()) << ::GetLastError();
  DWORD mode = 0;
  if (!::GetConsoleMode(console.get(), &mode)) {
    GTEST_SKIP() << "the console's handle answers no console call (error " << ::GetLastError()
                 << "), as under wine without a display: only the choice and the conversion "
                    "(console_text_test) are tested here";
  }
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  const bool readable = ::GetConsoleScreenBufferInfo(console.get(), &screen) != 0;
  const DWORD unreadable_because = readable ? 0 : ::GetLastError();
  HANDLE copy = nullptr;
  ASSERT_NE(::DuplicateHandle(::GetCurrentProcess(), console.get(), ::GetCurrentProcess(), &copy, 0,
                              FALSE, DUPLICATE_SAME_ACCESS),
            0)
      << ::GetLastError();
  // The stream owns the copy.
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(copy), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  const OwnedFile stream(::_fdopen(fd, "wb"));
  ASSERT_TRUE(stream);

  StreamWriter writer(stream.get());
  EXPECT_TRUE(writer.write("t\xC3"));
  EXPECT_TRUE(writer.write("\xA9\xE6\x97"));
  EXPECT_TRUE(writer.write("\xA5\xE6\x9C\xAC \xFF"));
  // Cut off for good: shown as one replacement when flushed.
  EXPECT_TRUE(writer.write("\xE6"));
  EXPECT_TRUE(writer.flush());
  if (!readable) {
    GTEST_SKIP() << "this console cannot be read back (error " << unreadable_because
                 << "): only the writes were checked";
  }
  const std::wstring expected = L"t\u00E9\u65E5\u672C \uFFFD\uFFFD";
  std::wstring shown(expected.size(), L'\0');
  DWORD read = 0;
  ASSERT_NE(
      ::ReadConsoleOutputCharacterW(console.get(), shown.data(), static_cast<DWORD>(shown.size()),
                                    screen.dwCursorPosition, &read),
      0)
      << ::GetLastError();
  shown.resize(read);
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace platform
