#pragma once

#include <signal.h>

#include <string>
#include <string_view>

namespace platform::posix {

// The conventional name of a signal ("SIGKILL"); empty for a number without one.
std::string_view signal_name(int signal) noexcept;

// The conventional name of a signal ("SIGINT"), or "signal N" for a number without one.
std::string signal_display_name(int signal);

// Whether `signal` is set to be ignored in this process.
bool signal_ignored(int signal) noexcept;

// Restores the default action of `signal`, unblocks it in the calling thread and raises it, so
// that the process ends the way it would have without the runner's handling. Returns only if
// the signal did not end the process.
void raise_with_default_action(int signal) noexcept;

// Sends `signal` to the process group `process_group`; a group that is gone is no error, and
// a group number that is not positive is never signalled.
void signal_process_group(int process_group, int signal) noexcept;

// Keeps a write to a pipe whose reader has gone from ending the whole process through SIGPIPE,
// whose default action that is: while the guard lives, SIGPIPE is blocked on this thread, so
// such a write fails with EPIPE instead; the signal it left pending here is taken back before
// the thread's own mask returns. Made and destroyed on one thread.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept;
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard();

  // Whether SIGPIPE is blocked; without that, no write to a child's pipe may be made.
  bool active() const noexcept { return active_; }
  // A write on this thread failed with EPIPE, leaving its SIGPIPE pending here.
  void write_broke() noexcept { broken_ = true; }

 private:
  sigset_t pipe_only_{};
  sigset_t saved_mask_{};
  bool active_ = false;
  bool broken_ = false;
};

}  // namespace platform::posix
