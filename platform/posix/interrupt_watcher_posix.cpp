#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>   // Linux: eventfd
#include <sys/signalfd.h>  // Linux: signalfd
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/core/error.hpp"
#include "platform/core/interrupt_watcher.hpp"
#include "platform/core/run_control.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/signals.hpp"

namespace platform {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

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
  sigset_t former_mask;
  // The dispositions of SIGPIPE and SIGXFSZ before the watcher ignored them; each restored by
  // the destructor when set.
  std::optional<struct sigaction> former_pipe_action;
  std::optional<struct sigaction> former_file_size_action;
  // The disposition of SIGCHLD when it was ignored at start; restored by the destructor.
  std::optional<struct sigaction> former_child_action;
  FileDescriptor signals;
  FileDescriptor stop;
  // Runs control.interrupt(), which may wait, while the watching thread stays free to see a
  // second signal. Joined by the watching thread before it ends.
  std::jthread cleaner;
  std::jthread watcher;

  // The report's descriptor when it is a pipe, watched for its reader going away; else -1.
  int report = -1;

  explicit State(RunControl& run_control) : control(run_control) {}

  void watch() noexcept {
    for (;;) {
      // Asking for no event on the report still reports POLLERR, which a pipe's writing end
      // shows once no reader is left; a negative descriptor is skipped.
      pollfd fds[3] = {{signals.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}, {report, 0, 0}};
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
      signalfd_siginfo info{};
      const ssize_t got = ::read(signals.get(), &info, sizeof info);
      if (got != static_cast<ssize_t>(sizeof info)) {
        continue;
      }
      const int signal = static_cast<int>(info.ssi_signo);
      if (!control.interrupted() && !cleaner.joinable()) {
        start_cleanup(Interrupt::request(signal));
      } else {
        // Asked again (GNU timeout signals the suite and then its whole group): the grace is
        // skipped, but the cases still end as usual, removing their homes, before the process
        // ends by the first signal.
        control.kill_all();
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
      cleaner = std::jthread([this, cause] { control.interrupt(cause); });
    } catch (const std::system_error&) {
      // Without a helper thread the cleanup runs here; a second signal waits until it is over.
      try {
        control.interrupt(cause);
      } catch (...) {
        control.kill_all();
      }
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
  const sigset_t watched = watched_signals();
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &watched, &state_->former_mask); error != 0) {
    throw Error::from_errno(error, "block the interrupt signals");
  }
  try {
    state_->take_signal_dispositions();
    // Linux: signalfd.
    state_->signals = FileDescriptor(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!state_->signals.valid()) {
      throw Error::from_errno(errno, "receive the interrupt signals");
    }
    // Linux: eventfd.
    state_->stop = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (!state_->stop.valid()) {
      throw Error::from_errno(errno, "create the interrupt watcher's stop event");
    }
    try {
      state_->watcher = std::jthread([state = state_.get()] { state->watch(); });
    } catch (const std::system_error& error) {
      throw Error::from_errno(error.code().value(), "start the interrupt watcher thread");
    }
  } catch (...) {
    state_->restore_signal_dispositions();
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &state_->former_mask, nullptr));
    throw;
  }
}

InterruptWatcher::~InterruptWatcher() {
  const std::uint64_t one = 1;
  if (::write(state_->stop.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // The watcher cannot be told to stop; joining it would hang the run's end for good. This
    // only fails for a broken descriptor, which the constructor ruled out.
    std::terminate();
  }
  state_->watcher.join();
  state_->restore_signal_dispositions();
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &state_->former_mask, nullptr));
}

}  // namespace platform
