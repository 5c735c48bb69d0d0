#include "platform/core/standard_streams.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/core/owned_file.hpp"
#include "platform/windows/unique_handle.hpp"

namespace platform {
namespace {

// What the C runtime leaves after a write to a pipe whose reader has closed it: the fault is
// that it says EINVAL, not EPIPE, and keeps the reason with the system.
TEST(StandardStreamsWindowsTest, WriteToAPipeWithoutReaderMeansTheReaderHasGone) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(::CreatePipe(&read_end, &write_end, nullptr, 0), 0) << ::GetLastError();
  windows::UniqueHandle reader(read_end);
  windows::UniqueHandle writer(write_end);
  const int fd =
      ::_open_osfhandle(reinterpret_cast<std::intptr_t>(writer.get()), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0) << errno;
  static_cast<void>(writer.release());  // The descriptor owns it now.
  const OwnedFile stream(::_fdopen(fd, "wb"));
  ASSERT_NE(stream, nullptr) << errno;
  ASSERT_TRUE(reader.close()) << ::GetLastError();

  const char text[] = "report line\n";
  const bool wrote = std::fwrite(text, 1, sizeof text - 1, stream.get()) == sizeof text - 1;
  const bool flushed = wrote && std::fflush(stream.get()) == 0;
  ASSERT_FALSE(flushed);
  const StreamError error = last_stream_error();
  EXPECT_TRUE(stream_reader_gone(error)) << error.errno_value << " " << error.system_code;
  // The message names the system's reason, not just "Invalid argument".
  const std::string text_of_error = describe_stream_error(error);
  EXPECT_NE(text_of_error, std::strerror(EINVAL)) << text_of_error;
}

TEST(StandardStreamsWindowsTest, OnlyPipeErrorsMeanTheReaderHasGone) {
  struct Case {
    StreamError error;
    bool reader_gone;
  };
  const Case cases[] = {
      {{EPIPE, 0}, true},
      {{EINVAL, ERROR_NO_DATA}, true},
      {{EINVAL, ERROR_BROKEN_PIPE}, true},
      {{EINVAL, ERROR_PIPE_NOT_CONNECTED}, true},
      {{EINVAL, ERROR_INVALID_PARAMETER}, false},
      {{EINVAL, 0}, false},
      // A stale pipe error left by an older call does not turn a full disk into a gone reader.
      {{ENOSPC, ERROR_NO_DATA}, false},
      {{EFBIG, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_reader_gone(c.error), c.reader_gone)
        << c.error.errno_value << " " << c.error.system_code;
  }
}

TEST(StandardStreamsWindowsTest, DescriptionCarriesTheSystemsReason) {
  const std::string text = describe_stream_error({EINVAL, ERROR_NO_DATA});
  EXPECT_NE(text.find("(os error 232)"), std::string::npos) << text;
  EXPECT_EQ(describe_stream_error({ENOSPC, 0}), std::strerror(ENOSPC));
}

}  // namespace
}  // namespace platform
