#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/core/child_process.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/thread.hpp"
#include "platform/posix/wake_event.hpp"

struct sock_fprog;

namespace platform::posix {

// How spawn starts a child. Either way the child runs in a session of its own, without a
// controlling terminal, as the leader of its process group.
enum class StartMethod {
  // posix_spawn where it can start a session and says when exec failed (not under qemu-user,
  // which runs glibc's as a plain fork); fork with an error pipe elsewhere.
  kAuto,
  // posix_spawn, whatever it can say.
  kSpawn,
  // fork, the child reporting through a close-on-exec pipe why exec failed.
  kForkWithErrorPipe,
};

// Sets how children are started from now on (kAuto until set); for tests of each way.
void set_start_method(StartMethod method) noexcept;

// A started child until it has been reaped. Should it not be (an error on the way), the
// destructor kills the child's whole process group, so that nothing it started keeps running
// or holds our pipes open, and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const noexcept { return pid_; }

  // Makes exit_event() readable once the child ends, without reaping it: until we reap it,
  // neither its number nor its process group's can be reused, so signalling them stays safe.
  // Throws Error.
  void watch_exit(const std::string& program);

  // Readable once the child has ended (and stays so); only after watch_exit().
  int exit_event() const noexcept { return pidfd_.valid() ? pidfd_.get() : ended_->fd(); }

  // Sends `signal` to the child's process group and to the child itself (should it have left
  // the group). Only valid before the child is reaped, which keeps both numbers from reuse.
  void signal_all(int signal) const noexcept;

  // Returns once the child has ended, without reaping it; only after watch_exit().
  void wait_exited() const noexcept;

  // Waits for the child to end and returns its wait status. Throws Error.
  int wait(const std::string& program);

 private:
  void stop_watching() noexcept;
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  // The child's pidfd, or else the event that exit_waiter_ raises, which outlives the thread.
  FileDescriptor pidfd_;
  std::unique_ptr<WakeEvent> ended_;
  Thread exit_waiter_;
};

// A pipe for a child's standard stream: both ends close-on-exec and above the standard
// streams' numbers, so that setting up the child's streams cannot overwrite one. Throws Error.
Pipe make_child_pipe();

// What a watched start adds to a start: the seccomp filter the child installs just before its
// exec, and the filter's listener, which the child hands over.
struct WatchedStart {
  const sock_fprog* filter = nullptr;
  FileDescriptor listener;
};

// Starts `command` (with its environment changes applied to this process's environment, read
// now) on the given descriptors as its standard input, output and error, in a session of its
// own, with every signal at its default and none blocked, and only those three descriptors
// open where the system lets us say so. With `watch`, the child runs under its filter and its
// listener is put in `watch`. Throws Error naming what failed: a program that exists but whose
// interpreter or loader does not is told apart from a missing one, and a file that exec does not
// take says what it is.
ChildProcess spawn(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd,
                   WatchedStart* watch = nullptr);

}  // namespace platform::posix
