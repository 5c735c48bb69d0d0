#pragma once

#include <shared_mutex>
#include <utility>

namespace platform {

// Sole owner of an open file descriptor, closed on destruction. Copying is deleted; a move
// leaves the source empty (-1).
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now; errors from close() are ignored, as the descriptor is gone either way.
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Creates a close-on-exec pipe. Throws Error.
Pipe make_pipe();

// Held by a spawn while it runs, so that no descriptor of ours is between its creation and its
// marking as close-on-exec (which POSIX.1-2017 cannot do at once for a pipe) and the child
// inherits none of them. Spawns share it.
[[nodiscard]] std::shared_lock<std::shared_mutex> lock_descriptors_for_spawn();

}  // namespace platform
