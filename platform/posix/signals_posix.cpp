/*
 * Names signals, reads and resets their dispositions, and sends them to process groups. The
 * SIGPIPE guard spans three calls that share its fields: the constructor blocks the signal and
 * saves the thread's mask, write_broke() records a failed write, and the destructor uses that
 * record to decide whether to take a pending signal before it restores the mask.
 */
#include "platform/posix/signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace platform::posix {

std::string_view signal_name(int signal) noexcept {
  struct Named {
    int number;
    std::string_view name;
  };
  static constexpr Named kNames[] = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
      {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
  };
  for (const Named& named : kNames) {
    if (named.number == signal) {
      return named.name;
    }
  }
  return {};
}

std::string signal_display_name(int signal) {
  const std::string_view name = signal_name(signal);
  if (name.empty()) {
    return "signal " + std::to_string(signal);
  }
  return std::string(name);
}

bool signal_ignored(int signal) noexcept {
  struct sigaction current {};
  // sa_handler may share storage with sa_sigaction, so it is compared only when SA_SIGINFO is
  // clear. A number that sigaction rejects counts as not ignored.
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

void raise_with_default_action(int signal) noexcept {
  // Reset before the unblocking below, or an instance already pending would run the old handler.
  static_cast<void>(::signal(signal, SIG_DFL));
  sigset_t only;
  if (::sigemptyset(&only) == 0 && ::sigaddset(&only, signal) == 0) {
    static_cast<void>(::pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
  }
  static_cast<void>(::raise(signal));
}

void signal_process_group(int process_group, int signal) noexcept {
  // Negating 0 would signal the caller's own group, and negating -5 would signal process 5.
  if (process_group > 0) {
    static_cast<void>(::kill(-process_group, signal));
  }
}

SigpipeGuard::SigpipeGuard() noexcept {
  // The mask is saved only by the last call, so the destructor restores it only when all three
  // succeeded.
  active_ = ::sigemptyset(&pipe_only_) == 0 && ::sigaddset(&pipe_only_, SIGPIPE) == 0 &&
            ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_mask_) == 0;
}

SigpipeGuard::~SigpipeGuard() {
  if (!active_) {
    return;
  }
  if (broken_) {
    // macOS: no sigtimedwait. The signal our write raised is aimed at this thread, which
    // blocks it, so once sigpending shows it sigwait takes it without waiting.
    sigset_t pending;
    int taken = 0;
    // sigwait would block if nothing were pending, hence the check first.
    if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      static_cast<void>(::sigwait(&pipe_only_, &taken));
    }
  }
  // Restoring the whole mask keeps SIGPIPE blocked if the caller already had it so.
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr));
}

}  // namespace platform::posix
