#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/outside_home.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/thread.hpp"
#include "platform/posix/wake_event.hpp"

struct sock_fprog;

namespace platform::posix {

// The seccomp filter that a watched child installs between fork and exec, built once per
// process and kept for its life. Throws Error naming the program to start when this build or
// system cannot watch, or the filter cannot be built.
const sock_fprog& outside_home_filter(const std::string& program);

// In the child of a fork, after its last call that the filter sends on and before exec: installs
// `filter` with a listener and sends the listener over the socket `handover`. Async-signal-safe;
// returns 0, or with errno set the step that failed (1: no new privileges, 2: the filter, 3: the
// handover).
int install_outside_home_watch(const sock_fprog& filter, int handover) noexcept;

// On a thread of its own, started before the watched child is made: takes the listener that the
// child sends over `handover`, and lets the watched call that it makes before its program runs
// (its exec) go on, unjudged: the suite chose that program. Returns once that exec went on or the
// child is gone; no listener when the child handed over none. The starting thread may be
// suspended meanwhile (vfork). Throws Error naming `program` when the system refuses a step.
FileDescriptor take_watched_start(int handover, const std::string& program);

// Answers every call that a watched child and what it starts make through the filter, on a
// thread of its own, and notes what they reach outside the home of `rules`, which must outlive
// it. Every call is let through as it was made, whatever the watch could make of it.
class OutsideHomeWatcher {
 public:
  // Throws Error naming `program`.
  OutsideHomeWatcher(FileDescriptor listener, const OutsideHomeRules& rules,
                     const std::string& program);
  OutsideHomeWatcher(const OutsideHomeWatcher&) = delete;
  OutsideHomeWatcher& operator=(const OutsideHomeWatcher&) = delete;
  // Stops and joins the thread; then closes the listener.
  ~OutsideHomeWatcher();

  // Once no watched process is left: stops the thread and returns what was reached. Sets
  // `failed` to why the watch stopped before that, when the system failed it (its watched calls
  // then failed with ENOSYS rather than wait).
  OutsideHome finish(std::optional<std::string>& failed) noexcept;

 private:
  struct Served;
  // On the heap, where the thread finds it; owns the listener.
  std::unique_ptr<Served> served_;
  WakeEvent stop_;
  Thread thread_;
};

}  // namespace platform::posix
