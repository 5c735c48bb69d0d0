#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/core/standard_streams.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform {

void write_standard_streams_as_bytes() noexcept {
  for (std::FILE* stream : {stdout, stderr}) {
    // Nothing is written yet, so nothing buffered changes its mode halfway. _fileno is negative
    // for a stream without a descriptor, which _setmode then refuses; that stream writes nowhere.
    const int fd = ::_fileno(stream);
    if (fd >= 0) {
      static_cast<void>(::_setmode(fd, _O_BINARY));
    }
  }
}

StreamError last_stream_error() noexcept {
  // Read before errno: nothing here may make a call that sets the last error first.
  const DWORD code = ::GetLastError();
  const int error = errno;
  return StreamError{error != 0 ? error : EIO, code};
}

bool stream_reader_gone(const StreamError& error) noexcept {
  if (error.errno_value == EPIPE) {
    return true;
  }
  // The C runtime maps ERROR_BROKEN_PIPE to EPIPE but the rest to EINVAL: a write to a pipe
  // whose reader has closed it fails with ERROR_NO_DATA ("the pipe is being closed"), and
  // ERROR_PIPE_NOT_CONNECTED once it is gone. The code alone is not trusted: an older failure
  // may have left it.
  if (error.errno_value != EINVAL) {
    return false;
  }
  switch (error.system_code) {
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return true;
    default:
      return false;
  }
}

std::string describe_stream_error(const StreamError& error) {
  if (error.errno_value == EINVAL && error.system_code != 0) {
    // "Invalid argument" would hide the reason, which the C runtime left with the system.
    return windows::win32_error_text(error.system_code) + " (os error " +
           std::to_string(error.system_code) + ")";
  }
  return std::strerror(error.errno_value);
}

}  // namespace platform
