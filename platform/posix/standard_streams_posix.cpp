#include <cerrno>
#include <cstring>

#include "platform/core/standard_streams.hpp"

namespace platform {

void write_standard_streams_as_bytes() noexcept {
  // POSIX streams never translate line ends.
}

StreamError last_stream_error() noexcept {
  const int error = errno;
  return StreamError{error != 0 ? error : EIO, 0};
}

bool stream_reader_gone(const StreamError& error) noexcept {
  return error.errno_value == EPIPE;
}

std::string describe_stream_error(const StreamError& error) {
  return std::strerror(error.errno_value);
}

}  // namespace platform
