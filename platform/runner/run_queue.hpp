#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/run_control.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/case_filter.hpp"
#include "platform/runner/reporter.hpp"
#include "platform/runner/run_end.hpp"
#include "platform/runner/slow_watch.hpp"

namespace platform {

// What the worker threads share for one round: the planned cases, taken in plan order, their
// results, and the report, written under one lock. Throws RunnerFailed when the thread that
// watches for slow cases cannot start.
class RunQueue {
 public:
  RunQueue(std::span<const PlannedCase> cases, Reporter& reporter, RunControl& control,
           std::chrono::milliseconds slow_after, bool keep_home);
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // Takes cases in plan order until none is left or the run is interrupted. Never throws: an
  // exception leaving a thread would end the process without a report.
  void work() noexcept;

  // Calls `event`, which writes to the report, under the report's lock: the workers, the
  // slow-case watch and the thread that writes the summary all report through here. A report
  // whose reader has gone, or that has outgrown the file size limit, ends the run as an
  // interrupt would, so that no case goes on for nobody and no tool is left running.
  template <typename Event>
  void report(Event event) {
    StreamError write_error;
    {
      const std::lock_guard lock(mutex_);
      event();
      write_error = reporter_.write_error();
    }
    const Interrupt cause = interrupt_for_write_error(write_error);
    if (cause && !control_.interrupted()) {
      try {
        control_.interrupt(cause);
      } catch (...) {
        control_.kill_all(cause);
      }
    }
  }

  // Counts a worker that is about to start, and one that could not be started after all.
  void worker_starting() noexcept { change_demand(0, +1); }
  void worker_stopped() noexcept { change_demand(0, -1); }

  // Whether one more worker would have something to do: every worker is running a case (none
  // waits for another case, as a case that needs the one scenario lock does, or for its turn)
  // and cases are left to take. Waits until that is so, or until no worker is left or no case is
  // left to take, and returns false then. A worker more than can run would only hold a thread,
  // which counts against the user's process limit (ulimit -u) like a process, and could keep a
  // tool from starting.
  bool wait_for_more_work();

  // Valid once every worker has been joined.
  const std::vector<CaseResult>& results() const { return results_; }
  // The cases that were running, not just waiting for another case, when the run was
  // interrupted, in plan order.
  std::vector<std::string_view> interrupted_cases() const;
  // What escaped a worker, if anything did; valid once every worker has been joined.
  std::exception_ptr internal_error() const { return internal_error_; }

 private:
  enum : char { kNotInterrupted, kInterruptedRunning, kInterruptedWaiting };

  class Activity;

  void change_demand(int running, int workers) noexcept;

  std::span<const PlannedCase> cases_;
  bool keep_home_;
  Reporter& reporter_;
  RunControl& control_;
  std::vector<CaseResult> results_;
  // Not vector<bool>: neighbouring slots are written by different threads.
  std::vector<char> interrupted_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  // The workers alive, and how many of them run a case rather than wait.
  std::mutex demand_mutex_;
  std::condition_variable demand_changed_;
  std::size_t running_ = 0;
  std::size_t live_workers_ = 0;
  std::exception_ptr internal_error_;
  // Last: its thread reports through the members above until it is joined.
  SlowWatch slow_;
};

}  // namespace platform
