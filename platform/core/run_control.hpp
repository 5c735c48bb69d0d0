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

namespace platform {

// What one run of the case runner shares with the code its cases call: the children that are
// running right now, whether the run has been interrupted, and the limits the command line set.
// Thread-safe; the limits are set before any case starts and only read afterwards.
class RunControl {
 public:
  // How long interrupt() lets the children end on SIGTERM before it kills them.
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

  // What the runner learns from the case on a thread about when it waits for other cases.
  class CaseActivity {
   public:
    // The case starts waiting for another case; until waiting_ended() it is not running.
    virtual void waiting_began() noexcept = 0;
    // The wait is over. Returns false when the run was interrupted meanwhile: the case then
    // counts as one that never ran, and must end without starting anything.
    virtual bool waiting_ended() noexcept = 0;

   protected:
    ~CaseActivity() = default;
  };

  // Makes `control` the one that RunControl::current() returns on this thread until destroyed,
  // and `activity` the one that Waiting reports to, then puts back the ones before.
  class Scope {
   public:
    explicit Scope(RunControl* control, CaseActivity* activity = nullptr) noexcept;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    RunControl* previous_;
    CaseActivity* previous_activity_;
  };

  // Marks the case on this thread as waiting for other cases (such as for a lock that lets
  // one case run at a time) until finish() or destruction: a case that only waits is not
  // reported as running, as slow or as interrupted while running. Outside a run it does
  // nothing.
  class Waiting {
   public:
    Waiting() noexcept;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting();

    // Ends the wait. False when the run was interrupted while the case waited: it must then
    // end at once, making no home and starting no tool.
    [[nodiscard]] bool finish() noexcept;

   private:
    CaseActivity* activity_;
  };

  RunControl() = default;
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // The control of the run whose case this thread is running; null outside the runner.
  static RunControl* current() noexcept;

  // Records a running child that leads `process_group`; `cancel` must wake whatever waits on
  // that child's output, must not block, and must not call back into this object. When the
  // run is already interrupted, the group is killed and `cancel` called at once.
  [[nodiscard]] Registration register_child(int process_group, std::function<void()> cancel);

  bool interrupted() const noexcept { return signal_.load() != 0; }
  // The signal that interrupted the run; 0 while it has not been.
  int interrupt_signal() const noexcept { return signal_.load(); }

  // Marks the run interrupted by `signal`, sends SIGTERM to every registered group, waits up to
  // kTerminateGrace for their registrations to go away, then kills what is left with SIGKILL
  // and cancels its waiters. Only the first call acts. SIGPIPE stands for a report whose reader
  // has gone.
  void interrupt(int signal);

  // Kills every registered group with SIGKILL and cancels its waiters, at once.
  void kill_all() noexcept;

  // The time a run of the tool under test may take; nullopt for no limit.
  std::optional<std::chrono::milliseconds> hook_time_limit;

 private:
  struct Child {
    std::uint64_t id;
    int process_group;
    std::function<void()> cancel;
  };

  void unregister(std::uint64_t id) noexcept;
  // Requires mutex_.
  void kill_registered(int signal) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable children_gone_;
  std::vector<Child> children_;
  std::uint64_t next_id_ = 1;
  std::atomic<int> signal_{0};
};

// Takes SIGINT, SIGTERM and SIGHUP away from their default action while it lives, each only if
// it was not ignored at the start (as under nohup), which stays ignored: blocks them in the
// calling thread (threads started later inherit the mask) and receives them on a thread of its
// own. The first one calls control.interrupt(signal) on a helper thread; a later one kills
// every registered child at once without the grace, but the run still ends its cases, so that
// homes are removed all the same. SIGPIPE and SIGXFSZ, each only if at its default action, are
// ignored meanwhile, so that a write to a report whose reader has gone fails with EPIPE, and
// one past the file size limit with EFBIG, instead of ending the process.
// The destructor stops and joins the threads and restores the caller's signal mask and the
// dispositions of SIGPIPE and SIGXFSZ; the signal that interrupted the run is then left for the
// caller to re-raise (see raise_with_default_action). When the report goes to a pipe, the reader's
// going away interrupts the run too, as SIGPIPE, even before a write fails.
class InterruptWatcher {
 public:
  // `report` is the descriptor the report is written to, or -1. Throws Error when the signals
  // cannot be blocked or the thread cannot be started.
  explicit InterruptWatcher(RunControl& control, int report = -1);
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher();

 private:
  struct State;

  void take_signal_dispositions();
  void restore_signal_dispositions() noexcept;

  std::unique_ptr<State> state_;
};

// Whether `signal` is set to be ignored in this process.
bool signal_ignored(int signal) noexcept;

// Restores the default action of `signal`, unblocks it in the calling thread and raises it, so
// that the process ends the way it would have without the runner's handling. Returns only if
// the signal did not end the process.
void raise_with_default_action(int signal) noexcept;

// The conventional name of a signal ("SIGINT"), or "signal N" for a number without one.
std::string signal_display_name(int signal);

namespace detail {

// Sends `signal` to the process group `process_group`; a group that is gone is no error.
void signal_process_group(int process_group, int signal) noexcept;

}  // namespace detail

}  // namespace platform
