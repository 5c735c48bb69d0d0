#pragma once

#include <cstdio>
#include <memory>

#include "platform/core/run_control.hpp"

namespace platform {

// Turns the system's requests to stop into an interrupt of a run while it lives, on a thread of
// its own: the first one calls control.interrupt() on a helper thread, which ends the running
// children with a grace; a later one kills every registered child at once, but the run still
// ends its cases, so that homes are removed all the same. Requests the process was set to
// ignore at the start (as under nohup) stay ignored. A write to a report whose reader has gone,
// or past the file size limit, fails with an error while it lives instead of ending the
// process; when the report goes to a pipe, its reader's going away interrupts the run too, even
// before a write fails. The destructor stops and joins the threads and puts back what the
// constructor changed; the process then ends by the interrupt where the caller asks for that
// (see end_process_by).
//
// On POSIX the requests are SIGINT, SIGTERM and SIGHUP, blocked in the calling thread (threads
// started later inherit the mask) and received by the watcher's thread; SIGPIPE and SIGXFSZ,
// each only if at its default action, are ignored meanwhile, and an ignored SIGCHLD is set back
// to its default.
//
// On Windows the requests are the console control events (Ctrl-C, Ctrl-Break, the console
// closing, logoff, shutdown), taken by a console control handler; one process may have one
// watcher at a time. For the last three the system ends the process once the handler returns,
// so the handler does not return, and the run ends the process itself once its cases have
// ended. A write to a pipe without a reader only fails there; the pipe's state is looked at
// every 200 ms and once more at the end, since the system tells a writer nothing before it
// writes.
class InterruptWatcher {
 public:
  // `report` is the stream the report is written to, or null. Throws Error when the requests
  // cannot be taken over or the thread cannot be started.
  explicit InterruptWatcher(RunControl& control, std::FILE* report = nullptr);
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher();

 private:
  struct State;

  std::unique_ptr<State> state_;
};

}  // namespace platform
