#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "file_descriptor.hpp"
#include "run_control.hpp"

namespace platform {

namespace detail {

void signal_process_group(int process_group, int signal) noexcept {
  if (process_group > 0) {
    static_cast<void>(::kill(-process_group, signal));
  }
}

}  // namespace detail

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t watched_signals() {
  sigset_t set;
  if (::sigemptyset(&set) != 0) {
    throw Error::from_errno(errno, "prepare the interrupt signal set");
  }
  for (const int signal : kWatchedSignals) {
    if (::sigaddset(&set, signal) != 0) {
      throw Error::from_errno(errno, "prepare the interrupt signal set");
    }
  }
  return set;
}

}  // namespace

struct InterruptWatcher::State {
  RunControl& control;
  sigset_t former_mask;
  FileDescriptor signals;
  FileDescriptor stop;
  // Runs control.interrupt(), which may wait, while the watching thread stays free to see a
  // second signal. Joined by the watching thread before it ends.
  std::jthread cleaner;
  std::jthread watcher;

  explicit State(RunControl& run_control) : control(run_control) {}

  void watch() noexcept {
    for (;;) {
      pollfd fds[2] = {{signals.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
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
      signalfd_siginfo info{};
      const ssize_t got = ::read(signals.get(), &info, sizeof info);
      if (got != static_cast<ssize_t>(sizeof info)) {
        continue;
      }
      const int signal = static_cast<int>(info.ssi_signo);
      if (!control.interrupted() && !cleaner.joinable()) {
        start_cleanup(signal);
      } else {
        // Asked twice: nothing more is waited for.
        control.kill_all();
        raise_with_default_action(signal);
      }
    }
    if (cleaner.joinable()) {
      cleaner.join();
    }
  }

  void start_cleanup(int signal) noexcept {
    try {
      cleaner = std::jthread([this, signal] { control.interrupt(signal); });
    } catch (const std::system_error&) {
      // Without a helper thread the cleanup runs here; a second signal waits until it is over.
      try {
        control.interrupt(signal);
      } catch (...) {
        control.kill_all();
      }
    }
  }
};

InterruptWatcher::InterruptWatcher(RunControl& control) : state_(std::make_unique<State>(control)) {
  const sigset_t watched = watched_signals();
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &watched, &state_->former_mask); error != 0) {
    throw Error::from_errno(error, "block the interrupt signals");
  }
  try {
    state_->signals = FileDescriptor(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!state_->signals.valid()) {
      throw Error::from_errno(errno, "receive the interrupt signals");
    }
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
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &state_->former_mask, nullptr));
}

void raise_with_default_action(int signal) noexcept {
  static_cast<void>(::signal(signal, SIG_DFL));
  sigset_t only;
  if (::sigemptyset(&only) == 0 && ::sigaddset(&only, signal) == 0) {
    static_cast<void>(::pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
  }
  static_cast<void>(::raise(signal));
}

}  // namespace platform
