#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/interrupt_watcher.hpp"
#include "platform/core/run_control.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/thread.hpp"
#include "platform/posix/wake_event.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <sys/signalfd.h>  // Linux: signalfd

#include "platform/posix/linux_fast_path.hpp"
#endif

namespace platform {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

using posix::Thread;
using posix::WakeEvent;

// The signals of kWatchedSignals that the process does not ignore: one started under nohup, or
// in the background by a shell without job control, was meant to live through them.
sigset_t watched_signals() {
  sigset_t set;
  if (::sigemptyset(&set) != 0) {
    throw Error::from_errno(errno, "prepare the interrupt signal set");
  }
  for (const int signal : kWatchedSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) {
      throw Error::from_errno(errno,
                              "read the disposition of " + posix::signal_display_name(signal));
    }
    if (current.sa_handler == SIG_IGN) {
      continue;
    }
    if (::sigaddset(&set, signal) != 0) {
      throw Error::from_errno(errno, "prepare the interrupt signal set");
    }
  }
  return set;
}

using SignalHandler = void (*)(int);

// Sets `signal` to `to` if its disposition is the plain `from` (a handler someone else installed
// is theirs to keep); returns the disposition to restore then. `doing` names the change in errors.
std::optional<struct sigaction> replace_disposition(int signal, std::string_view name,
                                                    SignalHandler from, SignalHandler to,
                                                    std::string_view doing) {
  struct sigaction former {};
  if (::sigaction(signal, nullptr, &former) != 0) {
    throw Error::from_errno(errno, "read the disposition of " + std::string(name));
  }
  if ((former.sa_flags & SA_SIGINFO) != 0 || former.sa_handler != from) {
    return std::nullopt;
  }
  struct sigaction replacement {};
  replacement.sa_handler = to;
  if (::sigemptyset(&replacement.sa_mask) != 0 || ::sigaction(signal, &replacement, nullptr) != 0) {
    throw Error::from_errno(errno, std::string(doing) + " " + std::string(name));
  }
  return former;
}

// Only the default action would end the process in the middle of a case.
std::optional<struct sigaction> ignore_if_default(int signal, std::string_view name) {
  return replace_disposition(signal, name, SIG_DFL, SIG_IGN, "ignore");
}

std::optional<struct sigaction> default_if_ignored(int signal, std::string_view name) {
  return replace_disposition(signal, name, SIG_IGN, SIG_DFL, "restore the default action of");
}

void restore_disposition(int signal, std::optional<struct sigaction>& former) noexcept {
  if (former) {
    static_cast<void>(::sigaction(signal, &*former, nullptr));
    former.reset();
  }
}

}  // namespace

struct InterruptWatcher::State {
  RunControl& control;
  sigset_t watched{};
  sigset_t former_mask{};
  // The dispositions of SIGPIPE and SIGXFSZ before the watcher ignored them; each restored by
  // the destructor when set.
  std::optional<struct sigaction> former_pipe_action;
  std::optional<struct sigaction> former_file_size_action;
  // The disposition of SIGCHLD when it was ignored at start; restored by the destructor.
  std::optional<struct sigaction> former_child_action;
  // Readable when a watched signal has come: a signalfd, or else the reading end of a pipe that
  // `taker` writes each signal's number to.
  FileDescriptor signals;
#if defined(APICK_LINUX_FAST_PATHS)
  bool signals_from_signalfd = false;
#endif
  FileDescriptor taken_signals;
  WakeEvent stop{"create the interrupt watcher's stop event", {}};
  // Runs control.interrupt(), which may wait, while the watching thread stays free to see a
  // second signal. Joined by the watching thread before it ends.
  Thread cleaner;
  Thread watcher;

  // Without signalfd, takes the watched signals with sigwait, all of them blocked in every
  // thread of ours. To end it, the destructor sets taker_stopping and sends it one watched
  // signal of its own (wake_signal); the first signal it takes from then on ends it, and is
  // kept in taken_while_stopping, so that a signal other than the wake-up can be raised again
  // for the process once the watcher is gone.
  Thread taker;
  std::atomic<bool> taker_stopping{false};
  int wake_signal = 0;
  int taken_while_stopping = 0;

  // The report's descriptor when it is a pipe, watched for its reader going away; else -1.
  int report = -1;

  explicit State(RunControl& run_control) : control(run_control) {}

  // The next signal that came, or nullopt when nothing (whole) could be read.
  std::optional<int> next_signal() noexcept {
#if defined(APICK_LINUX_FAST_PATHS)
    if (signals_from_signalfd) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return std::nullopt;
      }
      return static_cast<int>(info.ssi_signo);
    }
#endif
    int signal = 0;
    if (::read(signals.get(), &signal, sizeof signal) != static_cast<ssize_t>(sizeof signal)) {
      return std::nullopt;
    }
    return signal;
  }

  void watch() noexcept {
    for (;;) {
      // Asking for no event on the report still reports POLLERR, which a pipe's writing end
      // shows once no reader is left; a negative descriptor is skipped.
      pollfd fds[3] = {{signals.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {report, 0, 0}};
      const int ready = ::poll(fds, 3, -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        // Nothing left to watch with; the signals stay blocked until the run ends and then take
        // their default action.
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        break;
      }
      if (fds[2].revents != 0) {
        // Watched once: the condition would stay and make every poll return at once.
        report = -1;
        if ((fds[2].revents & POLLERR) != 0 && !control.interrupted() && !cleaner.joinable()) {
          // Nobody reads the report any more, so nobody waits for the cases either: they end
          // as on an interrupt, without waiting for a write to fail first.
          start_cleanup(Interrupt::report_reader_gone());
        }
        continue;
      }
      const std::optional<int> signal = next_signal();
      if (!signal) {
        continue;
      }
      if (!control.interrupted() && !cleaner.joinable()) {
        start_cleanup(Interrupt::request(*signal));
      } else {
        // Asked again (GNU timeout signals the suite and then its whole group): the grace is
        // skipped, but the cases still end as usual, removing their homes, before the process
        // ends by the first signal.
        control.kill_all(Interrupt::request(*signal));
      }
    }
    if (cleaner.joinable()) {
      cleaner.join();
    }
  }

  void take_signal_dispositions() {
    former_pipe_action = ignore_if_default(SIGPIPE, "SIGPIPE");
    // A write past the file size limit (ulimit -f) then fails with EFBIG, which the writer
    // reports, instead of ending the process while a case holds a home.
    former_file_size_action = ignore_if_default(SIGXFSZ, "SIGXFSZ");
    // Ignored SIGCHLD, which a parent can hand down through exec, makes the kernel reap each tool
    // as it exits: the suite could no longer wait for it, and its process group number could
    // already be another's when the suite signals it.
    former_child_action = default_if_ignored(SIGCHLD, "SIGCHLD");
  }

  void restore_signal_dispositions() noexcept {
    restore_disposition(SIGPIPE, former_pipe_action);
    restore_disposition(SIGXFSZ, former_file_size_action);
    restore_disposition(SIGCHLD, former_child_action);
  }

  void start_cleanup(Interrupt cause) noexcept {
    try {
      cleaner = Thread([this, cause] { control.interrupt(cause); },
                       "start a thread to interrupt the run");
    } catch (const std::exception&) {
      // Without a helper thread the cleanup runs here; a second signal waits until it is over.
      try {
        control.interrupt(cause);
      } catch (...) {
        control.kill_all(cause);
      }
    }
  }

  // Makes `signals` readable when a watched signal comes: a signalfd on Linux, elsewhere the
  // pipe from a thread that takes the signals. Throws Error.
  void receive_signals() {
#if defined(APICK_LINUX_FAST_PATHS)
    // Linux: signalfd.
    signals = FileDescriptor(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals.valid()) {
      signals_from_signalfd = true;
      return;
    }
    if (!posix::linux_call_unavailable(errno)) {
      throw Error::from_errno(errno, "receive the interrupt signals");
    }
#endif
    Pipe pipe = make_pipe();
    // Neither a read after a spurious wake-up nor a write into a pipe full of unread signals
    // (which add nothing to what the watcher knows) may wait.
    for (const FileDescriptor* end : {&pipe.read_end, &pipe.write_end}) {
      if (::fcntl(end->get(), F_SETFL, O_NONBLOCK) != 0) {
        throw Error::from_errno(errno, "receive the interrupt signals");
      }
    }
    signals = std::move(pipe.read_end);
    taken_signals = std::move(pipe.write_end);
    for (const int signal : kWatchedSignals) {
      if (::sigismember(&watched, signal) == 1) {
        wake_signal = signal;
        break;
      }
    }
    // With nothing to watch (all of them ignored) there is nothing to take either.
    if (wake_signal != 0) {
      taker = Thread([this] { take_signals(); }, "start the interrupt signal thread");
    }
  }

  void take_signals() noexcept {
    for (;;) {
      int signal = 0;
      // Fails only for a set with a signal that is not one, which `watched` never holds.
      if (::sigwait(&watched, &signal) != 0) {
        return;
      }
      if (taker_stopping.load()) {
        taken_while_stopping = signal;
        return;
      }
      // A write fails, short of EINTR, only on a full pipe, which already holds thousands of
      // signals that the watcher has yet to act on: one more would change nothing.
      ssize_t written = 0;
      do {
        written = ::write(taken_signals.get(), &signal, sizeof signal);
      } while (written < 0 && errno == EINTR);
    }
  }

  // Ends the taker, once the watcher has ended, and raises again for the process every signal
  // that it took but nobody acted on, which the restored mask then delivers: as with a signalfd
  // that was not read, a signal that comes while the watcher ends is not lost. Only one of the
  // wake-up's own kind that comes between the flag and the wake-up, a moment of two calls, is
  // taken for the wake-up (while the wake-up, aimed at a thread that has ended, is dropped).
  void stop_taking_signals() noexcept {
    if (!taker.joinable()) {
      return;
    }
    taker_stopping.store(true);
    // Fails only when the taker has already ended on a signal that came after the flag, and
    // then the join below does not wait.
    static_cast<void>(::pthread_kill(taker.native_handle(), wake_signal));
    taker.join();
    while (const std::optional<int> signal = next_signal()) {
      static_cast<void>(::kill(::getpid(), *signal));
    }
    if (taken_while_stopping != 0 && taken_while_stopping != wake_signal) {
      static_cast<void>(::kill(::getpid(), taken_while_stopping));
    }
  }
};

InterruptWatcher::InterruptWatcher(RunControl& control, std::FILE* report)
    : state_(std::make_unique<State>(control)) {
  // A memory stream has no descriptor (-1), and is no pipe to watch.
  const int report_fd = report != nullptr ? ::fileno(report) : -1;
  struct stat report_status {};
  if (report_fd >= 0 && ::fstat(report_fd, &report_status) == 0 &&
      S_ISFIFO(report_status.st_mode)) {
    state_->report = report_fd;
  }
  state_->watched = watched_signals();
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->former_mask);
      error != 0) {
    throw Error::from_errno(error, "block the interrupt signals");
  }
  try {
    state_->take_signal_dispositions();
    state_->receive_signals();
    state_->watcher =
        Thread([state = state_.get()] { state->watch(); }, "start the interrupt watcher thread");
  } catch (...) {
    state_->stop_taking_signals();
    state_->restore_signal_dispositions();
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &state_->former_mask, nullptr));
    throw;
  }
}

InterruptWatcher::~InterruptWatcher() {
  if (!state_->stop.raise()) {
    // The watcher cannot be told to stop; joining it would hang the run's end for good. This
    // only fails for a broken descriptor, which the constructor ruled out.
    std::terminate();
  }
  state_->watcher.join();
  state_->stop_taking_signals();
  state_->restore_signal_dispositions();
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &state_->former_mask, nullptr));
}

}  // namespace platform
