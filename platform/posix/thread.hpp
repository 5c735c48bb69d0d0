#pragma once

#include <pthread.h>

#include <memory>
#include <string>
#include <utility>

namespace platform::posix {

// A thread of ours, with a small stack, joined (never detached) on destruction. The system's
// default stack is address space reserved up front (8 MiB on Linux), so under a tight limit on
// address space (ulimit -v) a default thread may not start although ours need a few pages; the
// run must not fail for that. Copying is deleted; a move leaves the source without a thread.
class Thread {
 public:
  Thread() noexcept = default;
  // Runs `body` on a new thread, which inherits the caller's signal mask. Throws Error, naming
  // `operation` and `subject`, when the thread cannot be started.
  template <typename Body>
  Thread(Body body, const std::string& operation, const std::string& subject = {}) {
    start(std::make_unique<Task<Body>>(std::move(body)), operation, subject);
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept
      : id_(other.id_), running_(std::exchange(other.running_, false)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      join();
      id_ = other.id_;
      running_ = std::exchange(other.running_, false);
    }
    return *this;
  }
  ~Thread() { join(); }

  // Whether there is a thread that join() would wait for.
  bool joinable() const noexcept { return running_; }
  // The thread's id for pthread calls; only while joinable().
  pthread_t native_handle() const noexcept { return id_; }
  // Waits for the thread to end, if there is one.
  void join() noexcept;

  // The stack each thread gets: room for a 16 KiB read buffer and the calls around it many times
  // over, including under the sanitizers.
  static constexpr std::size_t kStackSize = std::size_t{256} << 10;

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void run() noexcept = 0;
  };
  template <typename Body>
  struct Task final : Work {
    explicit Task(Body&& b) : body(std::move(b)) {}
    void run() noexcept override { body(); }
    Body body;
  };

  void start(std::unique_ptr<Work> work, const std::string& operation, const std::string& subject);
  static void* run(void* work) noexcept;

  pthread_t id_{};
  bool running_ = false;
};

}  // namespace platform::posix
