// The suite's own output on POSIX: the bytes as they are. A write past the file size limit
// (ulimit -f) fails with EFBIG instead of ending the process by SIGXFSZ, also after the run, when
// the interrupt watcher no longer ignores the signal and the last error is written: the signal is
// blocked on this thread during the write, and taken should the write have raised it.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/core/stream_writer.hpp"

namespace platform {
namespace {

// Blocks SIGXFSZ on this thread while it lives, unless it was blocked already.
class FileSizeSignalBlock {
 public:
  FileSizeSignalBlock() noexcept {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    active_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &former_) == 0 &&
              sigismember(&former_, SIGXFSZ) == 0;
  }
  FileSizeSignalBlock(const FileSizeSignalBlock&) = delete;
  FileSizeSignalBlock& operator=(const FileSizeSignalBlock&) = delete;
  ~FileSizeSignalBlock() {
    if (!active_) {
      return;
    }
    // The caller reads the write's errno afterwards.
    const int error = errno;
    sigset_t pending;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
      int taken = 0;
      static_cast<void>(::sigwait(&signal_, &taken));
    }
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &former_, nullptr));
    errno = error;
  }

 private:
  sigset_t signal_;
  sigset_t former_;
  bool active_ = false;
};

}  // namespace

bool StreamWriter::write(std::string_view bytes) noexcept {
  const FileSizeSignalBlock block;
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
}

bool StreamWriter::flush() noexcept {
  const FileSizeSignalBlock block;
  return std::fflush(stream_) == 0;
}

}  // namespace platform
