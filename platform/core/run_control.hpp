#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/interrupt.hpp"
#include "platform/core/outside_home.hpp"

namespace platform {

// How a registered child is to be stopped, with everything it started.
enum class StopHow {
  // Asks them to end, giving them the chance to clean up (SIGTERM on POSIX; on Windows, where
  // nothing asks a program to end that it must heed, the same as kKill).
  kAskToEnd,
  // Ends them at once (SIGKILL on POSIX; TerminateJobObject on Windows).
  kKill,
};

// Stops one registered child and everything it started; must neither block nor throw, and
// stopping one that is gone is no error.
using StopChild = std::function<void(StopHow)>;

// What one run shares with the code it calls, which is handed it explicitly (Command::control):
// the children that are running right now, whether the run has been interrupted, and the limits
// the command line set. Thread-safe; the limits are set before any child starts and only read
// afterwards.
class RunControl {
 public:
  // How long interrupt() lets the children end when asked before it kills them.
  static constexpr std::chrono::seconds kTerminateGrace{2};

  // Keeps one child registered until destroyed. A move leaves the source empty.
  class Registration {
   public:
    Registration() noexcept = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class RunControl;
    Registration(RunControl* control, std::uint64_t id) noexcept : control_(control), id_(id) {}
    void release() noexcept;

    RunControl* control_ = nullptr;
    std::uint64_t id_ = 0;
  };

  RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Records a running child, which `stop` ends; `cancel` must wake whatever waits on that
  // child's output, must not block, and must not call back into this object. When the run is
  // already interrupted, the child is killed and `cancel` called at once.
  [[nodiscard]] Registration register_child(StopChild stop, std::function<void()> cancel);

  bool interrupted() const noexcept { return interrupted_.load(); }
  // What interrupted the run; no interrupt while it has not been.
  Interrupt interrupt_cause() const;

  // Marks the run interrupted by `cause`, asks every registered child to end, waits up to
  // kTerminateGrace for their registrations to go away, then kills what is left and cancels
  // its waiters. Only the first call with an interrupt acts.
  void interrupt(Interrupt cause);

  // Marks the run interrupted by `cause` unless it already is, then kills every registered child
  // and cancels its waiters, at once: a child killed here is never judged as if it had ended
  // by itself, even while interrupt() has yet to mark the run on another thread.
  void kill_all(Interrupt cause) noexcept;

  // The time a run of the tool under test may take; nullopt for no limit.
  std::optional<std::chrono::milliseconds> tool_time_limit;
  // What a run of the tool under test does about what the tool reaches outside its home.
  OutsideHomeMode outside_home = OutsideHomeMode::kOff;
  // The outside-home rules that every case of this run shares (outside_home_shared_rules), made
  // before its first case; none when the mode is off or they could not be made then (each case
  // then makes its own, and fails saying why it could not).
  std::optional<OutsideHomeRules> outside_home_rules;

 private:
  struct Child {
    std::uint64_t id;
    StopChild stop;
    std::function<void()> cancel;
  };

  void unregister(std::uint64_t id) noexcept;
  // Requires mutex_.
  void stop_registered(StopHow how) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable children_gone_;
  std::vector<Child> children_;
  std::uint64_t next_id_ = 1;
  // Set once, under mutex_, after cause_.
  std::atomic<bool> interrupted_{false};
  Interrupt cause_;
};

}  // namespace platform
