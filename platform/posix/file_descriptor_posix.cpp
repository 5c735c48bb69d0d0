#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/core/error.hpp"
#include "platform/posix/file_descriptor.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include "platform/posix/linux_fast_path.hpp"
#endif

namespace platform {
namespace {

// Taken exclusively while a descriptor is open but not yet close-on-exec, and shared by spawns.
std::shared_mutex& unmarked_descriptors() {
  static std::shared_mutex lock;
  return lock;
}

void mark_close_on_exec(const FileDescriptor& fd) {
  // FD_CLOEXEC is the only descriptor flag there is, so it is set without reading the others.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    throw Error::from_errno(errno, "make a pipe close-on-exec");
  }
}

}  // namespace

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
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: pipe2 makes both ends close-on-exec as it creates them (POSIX only since 2024, and
  // not in macOS).
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  }
  if (!posix::linux_call_unavailable(errno)) {
    throw Error::from_errno(errno, "create pipe");
  }
#endif
  // A spawn on another thread between pipe() and the marking below would hand both ends to its
  // child, and a reader of ours would then wait for that child to end as well before it saw the
  // end of its input. No spawn runs while this is held.
  const std::unique_lock lock(unmarked_descriptors());
  if (::pipe(fds) != 0) {
    throw Error::from_errno(errno, "create pipe");
  }
  Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  mark_close_on_exec(pipe.read_end);
  mark_close_on_exec(pipe.write_end);
  return pipe;
}

std::shared_lock<std::shared_mutex> lock_descriptors_for_spawn() {
  return std::shared_lock(unmarked_descriptors());
}

}  // namespace platform
