#include "platform/posix/thread.hpp"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/error.hpp"

namespace platform::posix {
namespace {

// Owns a pthread attribute object for one pthread_create call.
class ThreadAttributes {
 public:
  ThreadAttributes(const std::string& operation, const std::string& subject) {
    if (const int error = ::pthread_attr_init(&attributes_); error != 0) {
      throw Error::from_errno(error, operation, subject);
    }
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  ~ThreadAttributes() { static_cast<void>(::pthread_attr_destroy(&attributes_)); }

  pthread_attr_t* get() noexcept { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

// Thread::kStackSize, but never below the system's minimum, and a whole number of pages (macOS:
// pthread_attr_setstacksize refuses any other size).
std::size_t stack_size() noexcept {
  std::size_t size = Thread::kStackSize;
#if defined(PTHREAD_STACK_MIN)
  // Not always a constant: newer glibc asks the system for it.
  size = std::max(size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
#endif
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) {
    const auto page_size = static_cast<std::size_t>(page);
    size = (size + page_size - 1) / page_size * page_size;
  }
  return size;
}

}  // namespace

void Thread::start(std::unique_ptr<Work> work, const std::string& operation,
                   const std::string& subject) {
  ThreadAttributes attributes(operation, subject);
  if (const int error = ::pthread_attr_setstacksize(attributes.get(), stack_size()); error != 0) {
    throw Error::from_errno(error, operation, subject);
  }
  if (const int error = ::pthread_create(&id_, attributes.get(), &Thread::run, work.get());
      error != 0) {
    throw Error::from_errno(error, operation, subject);
  }
  // The new thread owns the work from here on.
  static_cast<void>(work.release());
  running_ = true;
}

void* Thread::run(void* work) noexcept {
  const std::unique_ptr<Work> owned(static_cast<Work*>(work));
  owned->run();
  return nullptr;
}

void Thread::join() noexcept {
  if (!running_) {
    return;
  }
  // Fails only for a thread that is not ours to join (EINVAL, ESRCH) or for joining itself
  // (EDEADLK), none of which a Thread can hold.
  static_cast<void>(::pthread_join(id_, nullptr));
  running_ = false;
}

}  // namespace platform::posix
