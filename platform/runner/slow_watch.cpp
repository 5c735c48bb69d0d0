#include "platform/runner/slow_watch.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/runner/runner_failure.hpp"

// One thread sleeps until the earliest moment a running case becomes slow, or until the set of
// running cases changes; a held output found later is said from the case's own thread.

namespace platform {

SlowWatch::SlowWatch(std::chrono::milliseconds after, Warn warn)
    : after_(after), warn_(std::move(warn)), thread_(start()) {}

SlowWatch::~SlowWatch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
}

void SlowWatch::started(std::size_t index, std::string_view name) {
  bool sooner = false;
  {
    const std::lock_guard lock(mutex_);
    const Clock::time_point due = Clock::now() + after_;
    running_.insert_or_assign(index, Running{name, due});
    sooner = due < wake_at_;
  }
  // A case due after the thread wakes anyway is seen then: waking the thread for every case
  // would cost each quick case a round of thread switches.
  if (sooner) {
    changed_.notify_one();
  }
}

void SlowWatch::finished(std::size_t index) {
  const std::lock_guard lock(mutex_);
  running_.erase(index);
}

void SlowWatch::output_held(std::size_t index) noexcept {
  std::string_view name;
  {
    const std::lock_guard lock(mutex_);
    const auto found = running_.find(index);
    if (found == running_.end() || found->second.held) {
      return;
    }
    found->second.held = true;
    if (!found->second.said) {
      return;
    }
    name = found->second.name;
  }
  try {
    warn_(name, true);
  } catch (...) {
    // Only the warning is lost.
  }
}

// The bare "Resource temporarily unavailable" of std::system_error would not say which of the
// runner's steps failed.
std::jthread SlowWatch::start() {
  try {
    return std::jthread([this] { watch(); });
  } catch (const std::system_error& error) {
    throw RunnerFailed(std::string("cannot start the thread that watches for slow cases: ") +
                       error.what());
  }
}

void SlowWatch::watch() noexcept {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [index, running] : running_) {
      if (!running.said) {
        earliest = std::min(earliest, running.due);
      }
    }
    wake_at_ = earliest;
    if (earliest == Clock::time_point::max()) {
      changed_.wait(lock);
      continue;
    }
    if (changed_.wait_until(lock, earliest) == std::cv_status::no_timeout) {
      continue;
    }
    if (Clock::now() - earliest > kLate) {
      // Woken long after it was due: the suite was stopped (Ctrl-Z, SIGSTOP) or starved, and
      // the cases' threads with it. They get a moment to take in what came meanwhile (a tool's
      // exit, the end of its output) before a case that is over is called slow.
      if (changed_.wait_for(lock, kSettle, [this] { return stopping_; })) {
        continue;
      }
    }
    std::vector<std::pair<std::string_view, bool>> due;
    const Clock::time_point now = Clock::now();
    for (auto& [index, running] : running_) {
      if (!running.said && running.due <= now) {
        running.said = true;
        due.emplace_back(running.name, running.held);
      }
    }
    // The report has a lock of its own; never hold ours while taking it.
    lock.unlock();
    for (const auto& [name, held] : due) {
      warn_(name, held);
    }
    lock.lock();
  }
}

}  // namespace platform
