#include "platform/runner/run_queue.hpp"

#include <string>
#include <utility>

#include "platform/runner/case_run.hpp"

namespace platform {
namespace {

CaseResult ignored(const CaseDescriptor& descriptor) {
  return {CaseResult::kIgnored, std::string(descriptor.ignore_message.value_or(""))};
}

}  // namespace

// One case's waits for other cases: while it waits it is not timed as running, and one that
// the interrupt found waiting never ran.
class RunQueue::Activity final : public CaseActivity {
 public:
  Activity(RunQueue& queue, std::size_t index, std::string_view name) noexcept
      : queue_(queue), index_(index), name_(name) {}

  void waiting_began() noexcept override {
    queue_.slow_.finished(index_);
    queue_.change_demand(-1, 0);
  }

  bool waiting_ended() noexcept override {
    queue_.change_demand(+1, 0);
    if (queue_.control_.interrupted()) {
      never_ran_ = true;
      return false;
    }
    try {
      queue_.slow_.started(index_, name_);
    } catch (...) {
      // Only the warning about a slow case is lost.
    }
    return true;
  }

  void output_held_after_exit() noexcept override { queue_.slow_.output_held(index_); }

  bool never_ran() const noexcept { return never_ran_; }

 private:
  RunQueue& queue_;
  std::size_t index_;
  std::string_view name_;
  bool never_ran_ = false;
};

RunQueue::RunQueue(std::span<const PlannedCase> cases, Reporter& reporter, RunControl& control,
                   std::chrono::milliseconds slow_after, bool keep_home)
    : cases_(cases),
      keep_home_(keep_home),
      reporter_(reporter),
      control_(control),
      results_(cases.size()),
      interrupted_(cases.size(), kNotInterrupted),
      slow_(slow_after, [this](std::string_view name, bool output_held) {
        report([&] { reporter_.case_slow(name, output_held); });
      }) {}

void RunQueue::work() noexcept {
  // Said when the worker ends however it ends, so that the thread that starts workers wakes.
  struct Leaving {
    RunQueue& queue;
    ~Leaving() { queue.change_demand(0, -1); }
  } leaving{*this};
  try {
    for (;;) {
      if (control_.interrupted()) {
        return;
      }
      const std::size_t index = next_.fetch_add(1);
      if (index >= cases_.size()) {
        return;
      }
      const PlannedCase& planned = cases_[index];
      const std::string_view name = planned.descriptor->name;
      change_demand(+1, 0);
      report([&] { reporter_.case_started(name); });
      slow_.started(index, name);
      Activity activity(*this, index, name);
      CaseResult result = planned.run
                              ? run_case(*planned.descriptor, keep_home_, control_, activity)
                              : ignored(*planned.descriptor);
      slow_.finished(index);
      change_demand(-1, 0);
      // A case that fails once the run has been interrupted failed because of it.
      const bool interrupted = control_.interrupted() && result.verdict == CaseResult::kFailed;
      if (interrupted && activity.never_ran()) {
        // It only waited for its turn; the time of the case it waited for is not its own.
        result.elapsed_seconds = 0.0;
      }
      if (interrupted) {
        report([&] { reporter_.case_interrupted(index, name, result); });
      } else {
        report([&] { reporter_.case_finished(index, name, result); });
      }
      // Each slot is written by the one thread that took its index and read after the join.
      results_[index] = std::move(result);
      if (interrupted) {
        interrupted_[index] = activity.never_ran() ? kInterruptedWaiting : kInterruptedRunning;
      }
    }
  } catch (...) {
    const std::lock_guard lock(mutex_);
    if (!internal_error_) {
      internal_error_ = std::current_exception();
    }
  }
}

bool RunQueue::wait_for_more_work() {
  std::unique_lock lock(demand_mutex_);
  for (;;) {
    const bool cases_left = next_.load() < cases_.size() && !control_.interrupted();
    if (!cases_left || live_workers_ == 0) {
      return false;
    }
    if (running_ >= live_workers_) {
      return true;
    }
    demand_changed_.wait(lock);
  }
}

std::vector<std::string_view> RunQueue::interrupted_cases() const {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (interrupted_[i] == kInterruptedRunning) {
      names.push_back(cases_[i].descriptor->name);
    }
  }
  return names;
}

void RunQueue::change_demand(int running, int workers) noexcept {
  {
    const std::lock_guard lock(demand_mutex_);
    running_ = static_cast<std::size_t>(static_cast<long long>(running_) + running);
    live_workers_ = static_cast<std::size_t>(static_cast<long long>(live_workers_) + workers);
  }
  demand_changed_.notify_all();
}

}  // namespace platform
