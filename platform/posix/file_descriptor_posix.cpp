#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/error.hpp"
#include "platform/posix/file_descriptor.hpp"

namespace platform {

void FileDescriptor::close() noexcept {
  if (fd_ < 0) {
    return;
  }
  // Linux releases the descriptor even when close() reports an error (EINTR included), so a
  // retry could close a descriptor that another thread has opened meanwhile.
  static_cast<void>(::close(fd_));
  fd_ = -1;
}

Pipe make_pipe() {
  int fds[2];
  // Linux: pipe2 (POSIX.1-2024, not in macOS).
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw Error::from_errno(errno, "create pipe");
  }
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

}  // namespace platform
