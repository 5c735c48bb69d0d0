#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {

// Says, once per case, that a case has been running for longer than `after`; and says it once
// more when the case was slow already by the time its tool exited and left a process holding its
// output, which it may now wait for without end. Thread-safe.
class SlowWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the case's name, and whether its output is held; from the watch's own thread,
  // or from the thread that calls output_held().
  using Warn = std::function<void(std::string_view name, bool output_held)>;

  // Starts the watch's thread; throws RunnerFailed, naming the thread, when it cannot start.
  SlowWatch(std::chrono::milliseconds after, Warn warn);
  SlowWatch(const SlowWatch&) = delete;
  SlowWatch& operator=(const SlowWatch&) = delete;
  // Stops and joins the thread.
  ~SlowWatch();

  // The case at `index`, named `name` (which must outlive its watch), starts running now.
  void started(std::size_t index, std::string_view name);
  // The case at `index` no longer runs: it ended, or it waits for another case.
  void finished(std::size_t index);
  // The case's tool has exited, but its output is still held open.
  void output_held(std::size_t index) noexcept;

 private:
  struct Running {
    std::string_view name;
    Clock::time_point due;
    bool held = false;
    // Reported as slow already.
    bool said = false;
  };

  std::jthread start();
  void watch() noexcept;

  // How late a wake-up means the suite did not run meanwhile, and how long its cases then get.
  static constexpr std::chrono::seconds kLate{1};
  static constexpr std::chrono::seconds kSettle{2};

  std::chrono::milliseconds after_;
  Warn warn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Running> running_;
  // When the thread wakes by itself next; a case due before then has to wake it.
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool stopping_ = false;
  // Last, so that it starts after everything it uses and is joined before any of it goes.
  std::jthread thread_;
};

}  // namespace platform
