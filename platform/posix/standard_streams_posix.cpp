#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/core/standard_streams.hpp"

namespace platform {
namespace {

// Which of descriptors 0 to 2 were closed when the process started, one bit each.
constinit std::atomic<unsigned> closed_at_start{0};

// A process started with a standard stream closed (`>&-`) would hand that number to the next
// descriptor opened, an eventfd or a pipe of ours, and the report would then be written into it.
// Each closed one gets /dev/null, read-only: reads find end of input, and writes fail as they
// would have on the closed stream, so that a report that reached no one is still a failed write.
// Runs before the static constructors of other files (priority 101, the first that is not
// reserved), and with them before main, so before anything of ours opens a descriptor.
__attribute__((constructor(101))) void occupy_closed_standard_streams() noexcept {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    closed |= 1u << fd;
    // The lowest free number is this one: those below it are open or were just filled.
    const int placeholder = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (placeholder >= 0 && placeholder != fd) {
      static_cast<void>(::close(placeholder));
    }
  }
  closed_at_start.store(closed, std::memory_order_relaxed);
}

}  // namespace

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
  std::string text = std::strerror(error.errno_value);
  // The report goes to standard output; a write there that fails for want of a usable
  // descriptor is one to a stream that was closed when we started.
  if (error.errno_value == EBADF &&
      (closed_at_start.load(std::memory_order_relaxed) & (1u << STDOUT_FILENO)) != 0) {
    text += " (standard output was closed when the suite started)";
  }
  return text;
}

}  // namespace platform
