// Starting a child: posix_spawn where it can tell a failed exec, fork with an error pipe
// elsewhere; what went wrong when exec failed is told by spawn_diagnosis_posix. Also the started
// child's lifetime until it is reaped, during which its number stays ours to signal.

#include "platform/posix/spawn_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/posix/left_running_posix.hpp"
#include "platform/posix/outside_home_watch_posix.hpp"
#include "platform/posix/spawn_diagnosis_posix.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <sys/prctl.h>    // Linux: PR_SET_PDEATHSIG
#include <sys/socket.h>   // Linux: the watched start's handover of its listener
#include <sys/syscall.h>  // Linux: pidfd_open

#include "platform/posix/linux_fast_path.hpp"
#endif

namespace platform::posix {
namespace {

// Waits in a thread of its own for `pid` to end, without reaping it, then raises `ended`. Not
// waitpid, which would reap the child: its number, and with it its process group's, could then
// be another's by the time we signal them.
void wait_for_exit_then_raise(pid_t pid, WakeEvent& ended) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      const bool paused = info.si_code == CLD_STOPPED || info.si_code == CLD_CONTINUED ||
                          info.si_code == CLD_TRAPPED;
      if (!paused) {
        break;
      }
      // macOS: waitid has been seen to return for a child that merely stopped, although only
      // WEXITED was asked for. The stop stays to be reported (WNOWAIT), so asking again at once
      // would spin; a stopped child is instead looked at a few times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Fails only once nothing is left to wait for (ECHILD); either way the child is gone.
    if (errno != EINTR) {
      break;
    }
  }
  // Fails only for a broken descriptor, which the event never has.
  static_cast<void>(ended.raise());
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      ended_(std::move(other.ended_)),
      exit_waiter_(std::move(other.exit_waiter_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    ended_ = std::move(other.ended_);
    exit_waiter_ = std::move(other.exit_waiter_);
  }
  return *this;
}

// On Linux a pidfd does it. Elsewhere, or where the kernel has no pidfd_open or a sandbox denies
// it, a thread waits instead; it is joined before the child is reaped, so that its wait can
// never meet a stranger that got the child's number.
void ChildProcess::watch_exit(const std::string& program) {
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: a pidfd becomes readable when the process ends, with no thread of ours.
  const long pidfd = ::syscall(SYS_pidfd_open, pid_, 0);
  if (pidfd >= 0) {
    pidfd_ = FileDescriptor(static_cast<int>(pidfd));
    return;
  }
  if (!linux_call_unavailable(errno)) {
    throw Error::from_errno(errno, "watch for the exit of", program);
  }
#endif
  // On the heap, so that the thread's reference to it outlives moves of this object.
  ended_ = std::make_unique<WakeEvent>("watch for the exit of", program);
  exit_waiter_ = Thread([pid = pid_, &ended = *ended_] { wait_for_exit_then_raise(pid, ended); },
                        "start a thread to wait for", program);
}

void ChildProcess::signal_all(int signal) const noexcept {
  // Once reaped there is nothing to signal, and kill() would take -1 for every process.
  if (pid_ <= 0) {
    return;
  }
  static_cast<void>(::kill(-pid_, signal));
  static_cast<void>(::kill(pid_, signal));
}

int ChildProcess::wait(const std::string& program) {
  stop_watching();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      throw Error::from_errno(errno, "wait for", program);
    }
  }
  note_reaped(pid_);
  pid_ = -1;
  return status;
}

void ChildProcess::wait_exited() const noexcept {
  pollfd ended{exit_event(), POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
}

// Returns once the child has ended, when a thread watches it.
void ChildProcess::stop_watching() noexcept {
  if (exit_waiter_.joinable()) {
    exit_waiter_.join();
  }
}

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0) {
    return;
  }
  // Failures are expected here (a group that is already gone) and leave nothing to do. The
  // child itself is signalled too in case it has left its group. Until it is reaped, its
  // number cannot be reused, so neither signal can reach a stranger.
  static_cast<void>(::kill(-pid_, SIGKILL));
  static_cast<void>(::kill(pid_, SIGKILL));
  stop_watching();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  note_reaped(pid_);
  pid_ = -1;
}

namespace {

class SpawnFileActions {
 public:
  explicit SpawnFileActions(const std::string& program) {
    if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
      throw Error::from_errno(error, "prepare to start", program);
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { static_cast<void>(::posix_spawn_file_actions_destroy(&actions_)); }

  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  explicit SpawnAttributes(const std::string& program) {
    if (const int error = ::posix_spawnattr_init(&attributes_); error != 0) {
      throw Error::from_errno(error, "prepare to start", program);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { static_cast<void>(::posix_spawnattr_destroy(&attributes_)); }

  posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// For the posix_spawn* calls, which return the error number instead of setting errno.
void check_setup(int error, const std::string& program) {
  if (error != 0) {
    throw Error::from_errno(error, "prepare to start", program);
  }
}

// The child's standard streams are set up by dup2 onto 0, 1 and 2 in turn. A pipe end that
// itself got one of those numbers (this process runs with a standard stream closed) would be
// overwritten by an earlier dup2 before its own turn.
FileDescriptor above_standard_streams(FileDescriptor fd) {
  if (fd.get() > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    throw Error::from_errno(errno, "duplicate pipe descriptor");
  }
  return FileDescriptor(moved);
}

// The pointer array that exec takes: one pointer per string, then a null pointer.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// What exec takes, built before the child is made: the child of a fork in a process with
// threads may call only async-signal-safe functions, so it must not allocate.
struct ExecImage {
  std::vector<std::string> arg_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecImage(const Command& command) {
    arg_strings.reserve(command.args.size() + 1);
    arg_strings.push_back(command.program);
    arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
    env_strings = apply_env_changes(environment_snapshot(), command.env);
    argv = pointers_to(arg_strings);
    envp = pointers_to(env_strings);
  }
};

#if !defined(APICK_LINUX_FAST_PATHS)
#if defined(POSIX_SPAWN_SETSID)
constexpr bool kSpawnStartsSessions = true;
#else
constexpr bool kSpawnStartsSessions = false;
#endif

// Whether posix_spawn returns the error of an exec that failed. Where the C library runs it
// as a plain fork, as qemu-user does with glibc's, the child just exits 127 and the spawn
// reads as a success; a start that fails on purpose (an empty path) shows which it is.
bool spawn_reports_failed_exec() noexcept {
  static const bool reports = [] {
    char* const argv[] = {nullptr};
    char* const envp[] = {nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, "", nullptr, nullptr, argv, envp);
    if (error != 0) {
      return true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }();
  return reports;
}
#endif

std::atomic<StartMethod> start_method{StartMethod::kAuto};

bool use_spawn() noexcept {
  switch (start_method.load(std::memory_order_relaxed)) {
    case StartMethod::kSpawn:
      return true;
    case StartMethod::kForkWithErrorPipe:
      return false;
    case StartMethod::kAuto:
      break;
  }
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: only a fork can ask that the child end with us (PR_SET_PDEATHSIG), which a suite
  // killed with SIGKILL otherwise leaves running.
  return false;
#else
  return kSpawnStartsSessions && spawn_reports_failed_exec();
#endif
}

ChildProcess spawn_with_posix_spawn(const Command& command, ExecImage& image, int stdin_fd,
                                    int stdout_fd, int stderr_fd) {
  const std::string& program = command.program;

  SpawnFileActions actions(program);
  check_setup(::posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, STDIN_FILENO), program);
  check_setup(::posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO), program);
  check_setup(::posix_spawn_file_actions_adddup2(actions.get(), stderr_fd, STDERR_FILENO), program);
  // Descriptors that other code opened without close-on-exec must not leak into the child.
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(POSIX_SPAWN_SETSID)
  // A session of its own, which also makes the child lead a process group of its own (a
  // session leader may not be moved into one, so SETPGROUP would fail beside it).
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;
#endif
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: glibc 2.34 or later, which closes them with close_range, or where the kernel lacks
  // that (before 5.9) or a sandbox denies it, by going through /proc/self/fd.
  check_setup(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
              program);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // macOS: the child gets only the descriptors that the file actions above give it.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // Elsewhere POSIX spawn cannot close what it was not told of: every descriptor of ours is
  // close-on-exec, and those that other code leaves open are inherited.

  // Whatever this thread blocks or the process ignores, the child starts like a fresh process.
  SpawnAttributes attributes(program);
  sigset_t all_signals;
  sigset_t no_signals;
  if (::sigfillset(&all_signals) != 0 || ::sigemptyset(&no_signals) != 0) {
    throw Error::from_errno(errno, "prepare to start", program);
  }
  check_setup(::posix_spawnattr_setsigdefault(attributes.get(), &all_signals), program);
  check_setup(::posix_spawnattr_setsigmask(attributes.get(), &no_signals), program);
  check_setup(::posix_spawnattr_setpgroup(attributes.get(), 0), program);
  check_setup(::posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags)), program);

  pid_t pid = -1;
  const std::shared_lock descriptors = lock_descriptors_for_spawn();
  if (const int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                      image.argv.data(), image.envp.data());
      error != 0) {
    throw start_error(error, command);
  }
  return ChildProcess(pid);
}

// One past the highest signal number. NSIG is no POSIX name (glibc declares it only with its
// own extensions); asking sigaction for a number that names no signal just fails.
#if defined(NSIG)
constexpr int kSignalLimit = NSIG;
#else
constexpr int kSignalLimit = 129;
#endif

// What the child of a fork sends back on its error pipe when it cannot become the program.
struct StartFailure {
  int step;  // 0: exec itself; otherwise the setup step before it
  int error;
};

// In the child of a fork: reports `step` with errno and ends. Async-signal-safe.
[[noreturn]] void child_failed(int report_fd, int step) noexcept {
  const StartFailure failure{step, errno};
  ssize_t written = 0;
  do {
    written = ::write(report_fd, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

#if defined(APICK_LINUX_FAST_PATHS)
// Linux, in the child of a fork: marks every descriptor above the standard streams
// close-on-exec, with close_range (5.11 and later), or where that is missing or denied by
// reading /proc/self/fd with getdents64, which allocates nothing (async-signal-safe).
void mark_descriptors_close_on_exec() noexcept {
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) == 0) {
    return;
  }
#endif
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return;
  }
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) {
      break;
    }
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      int fd = 0;
      bool number = *name != '\0';
      for (; *name != '\0'; ++name) {
        number = number && *name >= '0' && *name <= '9';
        fd = fd * 10 + (*name - '0');
      }
      if (number && fd > STDERR_FILENO && fd != dir) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
          static_cast<void>(::fcntl(fd, F_SETFD, flags | FD_CLOEXEC));
        }
      }
      at += length == 0 ? got : length;
    }
  }
  static_cast<void>(::close(dir));
}
#endif

// Starts the child with fork and exec, the child writing why it failed to a close-on-exec pipe
// that exec closes when it succeeds: end of input with nothing on it means the program runs,
// whatever it then exits with. Takes a little longer than posix_spawn in a large process, but
// tells a failed start from a tool that exits 127 on its own where posix_spawn cannot.
ChildProcess spawn_with_fork(const Command& command, ExecImage& image, int stdin_fd, int stdout_fd,
                             int stderr_fd, WatchedStart* watch) {
  const std::string& program = command.program;
  Pipe report = make_child_pipe();
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: a watched child sends its listener back over this pair, before its exec, to a thread
  // that takes it and lets that exec through while vfork suspends this one. The thread ends once
  // no end but ours is left open, so it is joined after their end closes and before ours does.
  FileDescriptor handover_ours;
  FileDescriptor handed_over_listener;
  std::exception_ptr handed_over_error;
  Thread handed_over;
  FileDescriptor handover_theirs;
  const sock_fprog* const watch_filter = watch != nullptr ? watch->filter : nullptr;
  if (watch_filter != nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      throw Error::from_errno(errno, "make the socket pair to watch", program);
    }
    handover_ours = FileDescriptor(pair[0]);
    handover_theirs = FileDescriptor(pair[1]);
    handed_over = Thread(
        [&handed_over_listener, &handed_over_error, handover = handover_ours.get(), &program] {
          try {
            handed_over_listener = take_watched_start(handover, program);
          } catch (...) {
            handed_over_error = std::current_exception();
          }
        },
        "start the watch of", program);
  }
#else
  static_cast<void>(watch);
#endif
  sigset_t all_signals;
  sigset_t no_signals;
  sigset_t saved;
  if (::sigfillset(&all_signals) != 0 || ::sigemptyset(&no_signals) != 0) {
    throw Error::from_errno(errno, "prepare to start", program);
  }
  const int report_fd = report.write_end.get();
#if defined(APICK_LINUX_FAST_PATHS)
  const pid_t parent = ::getpid();
  const int handover_fd = handover_theirs.get();
#endif
  pid_t pid = -1;
  {
    const std::shared_lock descriptors = lock_descriptors_for_spawn();
    // No handler of ours may run in the child before its dispositions are reset.
    if (const int error = ::pthread_sigmask(SIG_SETMASK, &all_signals, &saved); error != 0) {
      throw Error::from_errno(error, "prepare to start", program);
    }
#if defined(APICK_LINUX_FAST_PATHS)
    // Linux: vfork, as glibc's posix_spawn does, so that the start does not copy our page
    // tables and then fault on every page we write until the child has exec'd. The child below
    // only makes system calls, on its own signal handlers (vfork shares no handlers), and
    // never returns from here. vfork suspends only this thread: a watched child's exec, which
    // waits to be let through, is let through by the thread started above.
    pid = ::vfork();
#else
    pid = ::fork();
#endif
    if (pid == 0) {
      for (int signal = 1; signal < kSignalLimit; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
          struct sigaction action {};
          action.sa_handler = SIG_DFL;
          static_cast<void>(::sigaction(signal, &action, nullptr));
        }
      }
      // A session of its own: no controlling terminal to stop it, and a process group of its
      // own that can be ended as a whole.
      if (::setsid() < 0) {
        child_failed(report_fd, 1);
      }
      if (::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(stdout_fd, STDOUT_FILENO) < 0 ||
          ::dup2(stderr_fd, STDERR_FILENO) < 0) {
        child_failed(report_fd, 2);
      }
#if defined(APICK_LINUX_FAST_PATHS)
      // Linux: killed when the thread that started it ends, which is the one that waits for it
      // until it is gone, so in effect when we do, however (SIGKILL included). A parent that
      // ended before the request took hold is seen here, as the child is then another's.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) != 0) {
        child_failed(report_fd, 3);
      }
      if (::getppid() != parent) {
        ::_exit(127);
      }
#endif
#if defined(APICK_LINUX_FAST_PATHS)
      // Linux: whatever other code opened without close-on-exec is closed by the exec, as
      // posix_spawn's closefrom does on Linux; elsewhere only our own descriptors are sure to be.
      mark_descriptors_close_on_exec();
      // Linux: the watch's filter comes last, as every call it names from here on waits to be
      // answered: the exec by the thread that takes the listener, the program's by the watcher.
      if (watch_filter != nullptr) {
        const int step = install_outside_home_watch(*watch_filter, handover_fd);
        if (step != 0) {
          child_failed(report_fd, 3 + step);
        }
      }
#endif
      static_cast<void>(::sigprocmask(SIG_SETMASK, &no_signals, nullptr));
      ::execve(image.argv[0], image.argv.data(), image.envp.data());
      child_failed(report_fd, 0);
    }
    const int fork_error = errno;
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &saved, nullptr));
    if (pid < 0) {
      throw fork_error == EAGAIN ? no_process_error(fork_error, program)
                                 : Error::from_errno(fork_error, "start", program);
    }
  }
  ChildProcess child(pid);
  report.write_end.close();
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: the child has exec'd or ended, so its end of the pair is closed, and with ours the
  // thread that took its listener ends.
  if (watch_filter != nullptr) {
    handover_theirs.close();
    handed_over.join();
    if (handed_over_error) {
      std::rethrow_exception(handed_over_error);
    }
    watch->listener = std::move(handed_over_listener);
  }
#endif
  StartFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report.read_end.get(), reinterpret_cast<char*>(&failure) + got,
                             sizeof failure - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == 0) {
#if defined(APICK_LINUX_FAST_PATHS)
    if (watch_filter != nullptr && !watch->listener.valid()) {
      throw Error(ErrorKind::kOther, "take the seccomp listener of", program,
                  "the child started its program without handing it over");
    }
#endif
    return child;
  }
  // The child has ended or is about to; the destructor reaps it.
  if (got == sizeof failure && failure.step == 0) {
    throw start_error(failure.error, command);
  }
  if (got == sizeof failure) {
    throw Error::from_errno(failure.error, "prepare to start", program);
  }
  throw Error(ErrorKind::kOther, "start", program,
              "the child ended before it said whether it could start the program");
}

}  // namespace

ChildProcess spawn(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd,
                   WatchedStart* watch) {
  ExecImage image(command);
  const std::unique_lock<std::recursive_mutex> held = lock_started_children();
  // Only a fork can install the watch's filter before the exec.
  const bool watched = watch != nullptr && watch->filter != nullptr;
  ChildProcess child = use_spawn() && !watched
                           ? spawn_with_posix_spawn(command, image, stdin_fd, stdout_fd, stderr_fd)
                           : spawn_with_fork(command, image, stdin_fd, stdout_fd, stderr_fd, watch);
  note_started(child.pid(), held);
  return child;
}

Pipe make_child_pipe() {
  Pipe pipe = make_pipe();
  pipe.read_end = above_standard_streams(std::move(pipe.read_end));
  pipe.write_end = above_standard_streams(std::move(pipe.write_end));
  return pipe;
}

void set_start_method(StartMethod method) noexcept {
  start_method.store(method, std::memory_order_relaxed);
}

}  // namespace platform::posix
