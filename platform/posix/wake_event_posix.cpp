#include "platform/posix/wake_event.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/error.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <sys/eventfd.h>  // Linux: eventfd

#include "platform/posix/linux_fast_path.hpp"
#endif

namespace platform::posix {
namespace {

void set_nonblocking(const FileDescriptor& fd, const std::string& operation,
                     const std::string& subject) {
  // A fresh pipe end has no status flags but its access mode, which F_SETFL leaves alone.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    throw Error::from_errno(errno, operation, subject);
  }
}

}  // namespace

WakeEvent::WakeEvent(const std::string& operation, const std::string& subject) {
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: an eventfd is one descriptor instead of a pipe's two, and counts without limit.
  read_end_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (read_end_.valid()) {
    return;
  }
  if (!linux_call_unavailable(errno)) {
    throw Error::from_errno(errno, operation, subject);
  }
#endif
  // A pipe that nobody reads but take() stays readable once a byte is in it; both ends are
  // non-blocking, so that neither a raise into a full pipe nor a take of an empty one waits.
  Pipe pipe = make_pipe();
  set_nonblocking(pipe.read_end, operation, subject);
  set_nonblocking(pipe.write_end, operation, subject);
  read_end_ = std::move(pipe.read_end);
  write_end_ = std::move(pipe.write_end);
}

bool WakeEvent::raise() noexcept {
  for (;;) {
    ssize_t written = 0;
    if (write_end_.valid()) {
      const char byte = 1;
      written = ::write(write_end_.get(), &byte, 1);
    } else {
      const std::uint64_t one = 1;
      written = ::write(read_end_.get(), &one, sizeof one);
    }
    // A full pipe (or an eventfd counter at its maximum) refuses the write, and is raised
    // already.
    if (written > 0 || errno == EAGAIN) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

std::uint64_t WakeEvent::take() noexcept {
  if (!write_end_.valid()) {
    std::uint64_t count = 0;
    ssize_t got = 0;
    do {
      got = ::read(read_end_.get(), &count, sizeof count);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof count) ? count : 0;
  }
  std::uint64_t total = 0;
  char bytes[256];
  for (;;) {
    const ssize_t got = ::read(read_end_.get(), bytes, sizeof bytes);
    if (got > 0) {
      total += static_cast<std::uint64_t>(got);
    } else if (got == 0 || errno != EINTR) {
      // Empty (EAGAIN), or nothing more to be had.
      return total;
    }
  }
}

}  // namespace platform::posix
