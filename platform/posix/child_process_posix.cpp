#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/core/capture_outcome.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/executable_format.hpp"
#include "platform/core/run_control.hpp"
#include "platform/core/utf8.hpp"
#include "platform/posix/child_process_posix.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/thread.hpp"
#include "platform/posix/wake_event.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <sys/syscall.h>  // Linux: pidfd_open

#include "platform/posix/linux_fast_path.hpp"
#endif

namespace platform {

namespace posix {

ExitStatus exit_status_from_wait(int status) noexcept {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.kind = ExitStatus::Kind::kExited;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.kind = ExitStatus::Kind::kTerminated;
    result.code = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status) != 0;
  } else {
    // A stopped or continued child is only reported when asked for, which we never do; should
    // one get here anyway, it must not read as success.
    result.kind = ExitStatus::Kind::kExited;
    result.code = -1;
  }
  return result;
}

}  // namespace posix

std::string ExitStatus::describe() const {
  if (kind == Kind::kExited) {
    return "exit status: " + std::to_string(code);
  }
  std::string text = "signal: " + std::to_string(code);
  // A number outside int's range names no signal.
  const std::string_view name = code >= 0 && code <= INT_MAX
                                    ? posix::signal_name(static_cast<int>(code))
                                    : std::string_view();
  if (!name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  if (core_dumped) {
    text += " (core dumped)";
  }
  return text;
}

namespace {

// A chatty child fills a default pipe in a moment and then waits for us at every 64 KiB; a
// larger pipe lets it write on while we copy, and lets each of our reads take more at once.
constexpr std::size_t kLargePipe = std::size_t{1} << 20;

using posix::Thread;
using posix::WakeEvent;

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

// A started child until it has been reaped. Should it not be (an error on the way), the
// destructor kills the child's whole process group, so that nothing it started keeps running
// or holds our pipes open, and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        pidfd_(std::move(other.pidfd_)),
        ended_(std::move(other.ended_)),
        exit_waiter_(std::move(other.exit_waiter_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill_and_reap();
      pid_ = std::exchange(other.pid_, -1);
      pidfd_ = std::move(other.pidfd_);
      ended_ = std::move(other.ended_);
      exit_waiter_ = std::move(other.exit_waiter_);
    }
    return *this;
  }
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const noexcept { return pid_; }

  // Makes exit_event() readable once the child ends, without reaping it: until we reap it,
  // neither its number nor its process group's can be reused, so signalling them stays safe.
  // On Linux a pidfd does it. Elsewhere, or where the kernel has no pidfd_open or a sandbox
  // denies it, a thread waits instead; it is joined before the child is reaped, so that its
  // wait can never meet a stranger that got the child's number. Throws Error.
  void watch_exit(const std::string& program) {
#if defined(APICK_LINUX_FAST_PATHS)
    // Linux: a pidfd becomes readable when the process ends, with no thread of ours.
    const long pidfd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (pidfd >= 0) {
      pidfd_ = FileDescriptor(static_cast<int>(pidfd));
      return;
    }
    if (!posix::linux_call_unavailable(errno)) {
      throw Error::from_errno(errno, "watch for the exit of", program);
    }
#endif
    // On the heap, so that the thread's reference to it outlives moves of this object.
    ended_ = std::make_unique<WakeEvent>("watch for the exit of", program);
    exit_waiter_ = Thread([pid = pid_, &ended = *ended_] { wait_for_exit_then_raise(pid, ended); },
                          "start a thread to wait for", program);
  }

  // Readable once the child has ended; only after watch_exit().
  int exit_event() const noexcept {
    return pidfd_.valid() ? pidfd_.get() : ended_->fd();
  }

  // Sends `signal` to the child's process group and to the child itself (should it have left
  // the group). Only valid before the child is reaped, which keeps both numbers from reuse.
  void signal_all(int signal) const noexcept {
    static_cast<void>(::kill(-pid_, signal));
    static_cast<void>(::kill(pid_, signal));
  }

  // Waits for the child to end and returns its wait status. Throws Error.
  int wait(const std::string& program) {
    stop_watching();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        throw Error::from_errno(errno, "wait for", program);
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  // Returns once the child has ended, when a thread watches it.
  void stop_watching() noexcept {
    if (exit_waiter_.joinable()) {
      exit_waiter_.join();
    }
  }

  void kill_and_reap() noexcept {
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
    pid_ = -1;
  }

  pid_t pid_ = -1;
  // The child's pidfd, or else the event that exit_waiter_ raises, which outlives the thread.
  FileDescriptor pidfd_;
  std::unique_ptr<WakeEvent> ended_;
  Thread exit_waiter_;
};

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

// A string with a NUL byte would reach the child cut short, as a different command.
void check_command(const Command& command) {
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  auto invalid = [&command](std::string reason) {
    return Error(ErrorKind::kInvalidInput, "start", command.program, std::move(reason));
  };
  if (has_nul(command.program)) {
    throw invalid("the program path contains a NUL byte");
  }
  for (const std::string& arg : command.args) {
    if (has_nul(arg)) {
      throw invalid("an argument contains a NUL byte");
    }
  }
  for (const EnvChange& change : command.env) {
    if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name)) {
      throw invalid("environment variable name \"" + change.name +
                    "\" is empty or contains '=' or a NUL byte");
    }
    if (change.value && has_nul(*change.value)) {
      throw invalid("the value of environment variable " + change.name + " contains a NUL byte");
    }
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

Pipe make_child_pipe() {
  Pipe pipe = make_pipe();
  pipe.read_end = above_standard_streams(std::move(pipe.read_end));
  pipe.write_end = above_standard_streams(std::move(pipe.write_end));
  return pipe;
}

// `bytes` for a message, with what does not print shown as an escape ("\r", "\x1b"), so that a
// carriage return or a stray byte cannot hide in it.
std::string shown_visibly(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The start of the file at `path`, up to what the kernel reads of a "#!" line; nullopt when it
// cannot be read.
std::optional<std::string> file_head(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string head(256, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  head.resize(filled);
  return head;
}

// Exec reports "not found" also when the program exists but what it needs to run does not: the
// interpreter of a script (often "/bin/sh\r" from a file saved with Windows line ends) or the
// loader of a binary built for another system. For a program that exists, the error says so,
// naming the interpreter where the "#!" line can be read; nullopt when the program is missing.
std::optional<Error> missing_interpreter(const std::string& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string reason = "the file exists, but the interpreter or loader it names was not found";
  const std::optional<std::string> head = file_head(program);
  if (head && head->starts_with("#!")) {
    // The kernel takes the interpreter up to the first space, tab or line feed; a carriage
    // return is part of its name.
    std::string_view line = std::string_view(*head).substr(2);
    line = line.substr(0, line.find('\n'));
    const std::size_t start = std::min(line.find_first_not_of(" \t"), line.size());
    line.remove_prefix(start);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    struct stat interpreter_info {};
    if (::stat(interpreter.c_str(), &interpreter_info) != 0) {
      reason = "its interpreter \"" + shown_visibly(interpreter) +
               "\" (named on its \"#!\" line) was not found";
    } else {
      reason = "its interpreter \"" + shown_visibly(interpreter) +
               "\" exists, but what that needs to run was not found";
    }
  }
  return Error(ErrorKind::kNotFound, "start", program, std::move(reason), ENOENT);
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

// Why the program could not be started, from the error that exec gave: a missing interpreter
// told apart from a missing program, and a file that exec does not take said what it is.
Error start_error(int error, const Command& command) {
  const std::string& program = command.program;
  if (error == ENOENT) {
    if (std::optional<Error> why = missing_interpreter(program)) {
      return std::move(*why);
    }
  }
  if (error == ENOEXEC) {
    const std::optional<std::string> head = file_head(program);
    return Error(
        kind_from_errno(error), "start", program,
        std::string(std::strerror(error)) + "; " +
            exec_format_reason(head.value_or(std::string()), command.program_is_target_runner
                                                                 ? ProgramRole::kTargetRunner
                                                                 : ProgramRole::kTool),
        error);
  }
  return Error::from_errno(error, "start", program);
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

std::atomic<posix::StartMethod> start_method{posix::StartMethod::kAuto};

bool use_spawn() noexcept {
  switch (start_method.load(std::memory_order_relaxed)) {
    case posix::StartMethod::kSpawn:
      return true;
    case posix::StartMethod::kForkWithErrorPipe:
      return false;
    case posix::StartMethod::kAuto:
      break;
  }
  return kSpawnStartsSessions && spawn_reports_failed_exec();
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

// Starts the child with fork and exec, the child writing why it failed to a close-on-exec pipe
// that exec closes when it succeeds: end of input with nothing on it means the program runs,
// whatever it then exits with. Takes a little longer than posix_spawn in a large process, but
// tells a failed start from a tool that exits 127 on its own where posix_spawn cannot.
ChildProcess spawn_with_fork(const Command& command, ExecImage& image, int stdin_fd, int stdout_fd,
                             int stderr_fd) {
  const std::string& program = command.program;
  Pipe report = make_child_pipe();
  sigset_t all_signals;
  sigset_t no_signals;
  sigset_t saved;
  if (::sigfillset(&all_signals) != 0 || ::sigemptyset(&no_signals) != 0) {
    throw Error::from_errno(errno, "prepare to start", program);
  }
  const int report_fd = report.write_end.get();
  pid_t pid = -1;
  {
    const std::shared_lock descriptors = lock_descriptors_for_spawn();
    // No handler of ours may run in the child before its dispositions are reset.
    if (const int error = ::pthread_sigmask(SIG_SETMASK, &all_signals, &saved); error != 0) {
      throw Error::from_errno(error, "prepare to start", program);
    }
    pid = ::fork();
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
#if defined(APICK_LINUX_FAST_PATHS) && defined(SYS_close_range)
      // Linux 5.11 and later: whatever other code opened without close-on-exec is closed by
      // the exec; elsewhere, as with posix_spawn, only our own descriptors are sure to be.
      static_cast<void>(::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4 /* CLOEXEC */));
#endif
      static_cast<void>(::sigprocmask(SIG_SETMASK, &no_signals, nullptr));
      ::execve(image.argv[0], image.argv.data(), image.envp.data());
      child_failed(report_fd, 0);
    }
    const int fork_error = errno;
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &saved, nullptr));
    if (pid < 0) {
      throw Error::from_errno(fork_error, "start", program);
    }
  }
  ChildProcess child(pid);
  report.write_end.close();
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

ChildProcess spawn(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd) {
  ExecImage image(command);
  if (use_spawn()) {
    return spawn_with_posix_spawn(command, image, stdin_fd, stdout_fd, stderr_fd);
  }
  return spawn_with_fork(command, image, stdin_fd, stdout_fd, stderr_fd);
}

}  // namespace

void posix::set_start_method(StartMethod method) noexcept {
  start_method.store(method, std::memory_order_relaxed);
}

namespace {

// Once raised, stays raised: wakes every thread that serves one child, however many times
// they look. An event that is never taken is readable for good.
class StopSignal {
 public:
  explicit StopSignal(const std::string& program) : event_("create a stop event for", program) {}

  // Fails only for a broken descriptor, which the event never has.
  void raise() noexcept { static_cast<void>(event_.raise()); }

  int fd() const noexcept { return event_.fd(); }

 private:
  WakeEvent event_;
};

// Raises a stop signal when destroyed, so that threads joined after it never wait on a
// descriptor that something outside our control holds open.
class RaiseOnExit {
 public:
  explicit RaiseOnExit(StopSignal& stop) noexcept : stop_(stop) {}
  RaiseOnExit(const RaiseOnExit&) = delete;
  RaiseOnExit& operator=(const RaiseOnExit&) = delete;
  ~RaiseOnExit() { stop_.raise(); }

 private:
  StopSignal& stop_;
};

// Counts the reading threads that have ended; the case thread polls it.
class EndCounter {
 public:
  explicit EndCounter(const std::string& program) : event_("create an end event for", program) {}

  // Fails only for a broken descriptor, which the event never has.
  void add() noexcept { static_cast<void>(event_.raise()); }

  // Takes the ends added since the last call into the total and returns it.
  std::uint64_t total() noexcept {
    total_ += event_.take();
    return total_;
  }

  int fd() const noexcept { return event_.fd(); }

 private:
  WakeEvent event_;
  std::uint64_t total_ = 0;
};

// A fresh pipe end has no status flags but its access mode, which F_SETFL leaves alone, so one
// call sets the flag without reading the others first.
void set_nonblocking(const FileDescriptor& fd, const std::string& program) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    throw Error::from_errno(errno, "make a pipe non-blocking for", program);
  }
}

// Waits until `fd` has `events` or `stop` is raised. False when stopped, or when polling
// fails, which leaves the caller nothing to wait on either.
bool wait_ready(int fd, short events, int stop) noexcept {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
      return false;
    }
    if (fds[0].revents != 0) {
      return true;
    }
  }
}

// Whether the event `stop` has been raised, without waiting.
bool is_raised(int stop) noexcept {
  pollfd fd{stop, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&fd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A poll that fails cannot say; reading on is what the caller did before it asked.
  return ready > 0 && (fd.revents & POLLIN) != 0;
}

// Writes the payload and closes the pipe (non-blocking, so that `stop` can end the wait for a
// child that never reads). Any failure just ends the writing: a child is free to exit without
// reading its input.
void feed(FileDescriptor fd, std::string_view payload, int stop) noexcept {
  // Writing to a child that has gone raises SIGPIPE, whose default action ends the whole
  // process. Blocked in this thread only, the signal stays pending on this thread and is
  // discarded when the thread ends, while write() fails with EPIPE.
  sigset_t pipe_only;
  if (::sigemptyset(&pipe_only) != 0 || ::sigaddset(&pipe_only, SIGPIPE) != 0 ||
      ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) != 0) {
    return;
  }
  while (!payload.empty()) {
    const ssize_t written = ::write(fd.get(), payload.data(), payload.size());
    if (written >= 0) {
      payload.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      if (!wait_ready(fd.get(), POLLOUT, stop)) {
        return;
      }
    } else if (errno != EINTR) {
      return;
    }
  }
}

// Asks for a larger pipe behind `fd`. Only a hint: the system may cap what one user's pipes hold
// (then the default stays and only the speed differs), so a refusal is no error.
void enlarge_pipe(int fd) noexcept {
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: F_SETPIPE_SZ.
  static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kLargePipe)));
#else
  static_cast<void>(fd);
#endif
}

// What one reader brought back from a stream.
using detail::Drained;

// One output of the child, read from its non-blocking pipe by the case's own thread while it is
// small and by a thread of its own once it is large. A stream that fails part way is dropped
// whole: a silently truncated capture would pass for the child's complete output. So is one that
// outgrows the memory we can have, but that is said (out_of_memory_after) and the stream is
// still read to its end, so that the child is not ended by SIGPIPE for a fault of ours.
class StreamReader {
 public:
  enum class Read { kGot, kWouldBlock, kEnded };

  explicit StreamReader(FileDescriptor fd) noexcept : fd_(std::move(fd)) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Until the stream has ended or failed.
  bool open() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }

  // Past what one poll loop serves well beside the other streams: from here a thread of its own
  // reads it, from a larger pipe. A stream whose bytes are being thrown away counts too, since
  // only a thread drains it at speed.
  bool large() const noexcept { return discarding_ || drained_.bytes.size() >= kLargeStream; }

  // One read; at end of input or on failure the pipe is closed.
  Read read_once() noexcept {
    // Where reads go once memory has run out; small enough for any thread's stack.
    char discard[16 << 10];
    char* room = discard;
    std::size_t size = sizeof discard;
    ByteBuffer& bytes = drained_.bytes;
    if (!discarding_) {
      try {
        room = bytes.prepare(chunk_);
        size = chunk_;
      } catch (const std::bad_alloc&) {
        drained_.out_of_memory_after = bytes.size();
        bytes = ByteBuffer();
        discarding_ = true;
      }
    }
    ssize_t got = 0;
    do {
      got = ::read(fd_.get(), room, size);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      if (!discarding_) {
        bytes.commit(static_cast<std::size_t>(got));
        check_.update(bytes.view());
        // A full read means more was waiting: the next one takes more at once.
        if (static_cast<std::size_t>(got) == chunk_ && chunk_ < kLargePipe) {
          chunk_ *= 2;
        }
      }
      return Read::kGot;
    }
    if (got < 0 && errno == EAGAIN) {
      return Read::kWouldBlock;
    }
    if (got < 0) {
      failed_ = true;
      bytes = ByteBuffer();
    }
    fd_.close();
    return Read::kEnded;
  }

  // Takes what has already arrived, without waiting for more. Bounded: a writer that escaped
  // the process group (setsid) and writes without pause must not keep a stopped run going. A
  // pipe holds at most kLargePipe bytes and every read takes at least kFirstRead of what is
  // there, so these reads take all that the pipe held when called.
  void read_arrived() noexcept {
    for (std::size_t reads = 0; reads <= kLargePipe / kFirstRead && open(); ++reads) {
      if (read_once() != Read::kGot) {
        return;
      }
    }
  }

  // Reads up to end of input, or up to `stop` (then with what had arrived by that moment). A
  // writer faster than this reader never lets a read come back empty, so `stop` is also looked
  // at every so many reads.
  void drain(int stop) noexcept {
    constexpr unsigned kReadsBetweenLooks = 64;
    unsigned reads = 0;
    while (open()) {
      const Read read = read_once();
      if (read == Read::kWouldBlock && !wait_ready(fd_.get(), POLLIN, stop)) {
        read_arrived();
        return;
      }
      if (read == Read::kGot && ++reads % kReadsBetweenLooks == 0 && is_raised(stop)) {
        read_arrived();
        return;
      }
    }
  }

  // What was read; the reader is spent.
  Drained finish() noexcept {
    fd_.close();
    drained_.bytes.shrink_to_fit();
    drained_.valid_utf8 = (discarding_ || failed_) ? 0 : check_.valid();
    return std::move(drained_);
  }

 private:
  // Reads start at what a small output needs and double while they come back full, up to what
  // an enlarged pipe holds.
  static constexpr std::size_t kFirstRead = std::size_t{16} << 10;
  static constexpr std::size_t kLargeStream = std::size_t{1} << 20;

  FileDescriptor fd_;
  Drained drained_;
  Utf8PrefixCheck check_;
  std::size_t chunk_ = kFirstRead;
  bool discarding_ = false;
  bool failed_ = false;
};

// The child's input, written by the case's own thread between its reads (or handed to a thread
// of its own along with large outputs). Any failure just ends the writing: a child is free to
// exit without reading its input.
class InputFeed {
 public:
  InputFeed(FileDescriptor fd, std::string_view payload) noexcept
      : fd_(std::move(fd)), rest_(payload) {
    if (rest_.empty()) {
      fd_.close();
    }
  }
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;
  // Writing to a child that has gone raises SIGPIPE, whose default action ends the whole
  // process; blocked on this thread while we write, the one our write raised is taken back
  // before the thread's own mask returns.
  ~InputFeed() {
    if (guarding_ && broken_) {
      // macOS: no sigtimedwait. The signal our write raised is aimed at this thread, which
      // blocks it, so once sigpending shows it sigwait takes it without waiting.
      sigset_t pending;
      int taken = 0;
      if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
        static_cast<void>(::sigwait(&pipe_only_, &taken));
      }
    }
    if (guarding_) {
      static_cast<void>(::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr));
    }
  }

  // Until the payload is written or the writing has ended.
  bool pending() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }

  // Writes what the pipe takes now, closing it once all is written or the writing fails. Before
  // the child starts we hold the pipe's other end, so no write can meet a reader that has gone.
  void write_some(bool child_started) noexcept {
    if (child_started && !guarding_ && !guard()) {
      fd_.close();
      return;
    }
    while (!rest_.empty()) {
      const ssize_t written = ::write(fd_.get(), rest_.data(), rest_.size());
      if (written >= 0) {
        rest_.remove_prefix(static_cast<std::size_t>(written));
      } else if (errno == EAGAIN) {
        return;
      } else if (errno != EINTR) {
        broken_ = errno == EPIPE;
        break;
      }
    }
    fd_.close();
  }

  // Hands the rest to a thread that feeds it on its own.
  Thread hand_off(int stop, const std::string& program);

 private:
  bool guard() noexcept {
    if (::sigemptyset(&pipe_only_) != 0 || ::sigaddset(&pipe_only_, SIGPIPE) != 0 ||
        ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_mask_) != 0) {
      return false;
    }
    guarding_ = true;
    return true;
  }

  FileDescriptor fd_;
  std::string_view rest_;
  sigset_t pipe_only_{};
  sigset_t saved_mask_{};
  bool guarding_ = false;
  bool broken_ = false;
};

template <typename Body>
Thread start_thread(const std::string& program, Body body) {
  return Thread(std::move(body), "start a thread for", program);
}

Thread InputFeed::hand_off(int stop, const std::string& program) {
  Thread writer = start_thread(program, [fd = std::move(fd_), rest = rest_, stop]() mutable {
    feed(std::move(fd), rest, stop);
  });
  rest_ = {};
  return writer;
}

}  // namespace

namespace {

// kOutgrown: an output became too large for the case's thread to serve beside the others.
enum class Wait { kReady, kStopped, kExpired, kOutgrown };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Milliseconds until `deadline` for poll (-1 without one), at most a minute at once; nullopt
// once it has passed.
std::optional<int> poll_timeout(Deadline deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return std::nullopt;
  }
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

// Waits until `fd` is readable, `stop` is raised or `deadline` passes.
Wait wait_until(int fd, int stop, Deadline deadline, const std::string& program) {
  for (;;) {
    const std::optional<int> timeout = poll_timeout(deadline);
    if (!timeout) {
      return Wait::kExpired;
    }
    pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, *timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error::from_errno(errno, "wait for", program);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return Wait::kStopped;
    }
    if (fds[1].revents != 0) {
      return Wait::kReady;
    }
  }
}

// The run's three streams and the child's exit, served by one poll loop on the case's own
// thread, which is all a run with small outputs needs: no thread to start, no large pipes. Once
// an output grows large, each stream still open gets a thread of its own (two threads copy a
// flood faster than one loop), and the case's thread only waits.
class RunStreams {
 public:
  RunStreams(FileDescriptor out, FileDescriptor err, InputFeed& input, int stop)
      : out_(std::move(out)), err_(std::move(err)), input_(input), stop_(stop) {}
  RunStreams(const RunStreams&) = delete;
  RunStreams& operator=(const RunStreams&) = delete;
  // Raises no stop itself: whoever owns `stop` raises it before this is destroyed, so that the
  // joins below never wait on a pipe that something outside our control holds open.
  ~RunStreams() = default;

  // Waits until the child has exited and both of its outputs have ended (whatever it started may
  // hold them open), `stop` is raised or `deadline` passes.
  Wait serve(const ChildProcess& child, Deadline deadline, const std::string& program) {
    if (!threaded()) {
      const Wait waited = serve_here(child, deadline, program);
      if (waited != Wait::kOutgrown) {
        return waited;
      }
      hand_off(program);
    }
    Wait waited = wait_until(child.exit_event(), stop_, deadline, program);
    if (waited == Wait::kReady) {
      child_exited();
    }
    while (waited == Wait::kReady && threads_ended_->total() < readers_) {
      // A reader that has not ended still has its stream open.
      const std::optional<Clock::time_point> held_at = held_.check(true);
      const bool check_first = held_at && (!deadline || *held_at < *deadline);
      waited = wait_until(threads_ended_->fd(), stop_, check_first ? held_at : deadline, program);
      if (waited == Wait::kExpired && check_first) {
        waited = Wait::kReady;
      }
    }
    return waited;
  }

  // Once the run is over and `stop` raised: the threads joined, or what has already arrived
  // taken on this thread.
  void finish() noexcept {
    if (writer_.joinable()) {
      writer_.join();
    }
    if (out_reader_.joinable()) {
      out_reader_.join();
    }
    if (err_reader_.joinable()) {
      err_reader_.join();
    }
    if (!threaded()) {
      out_.read_arrived();
      err_.read_arrived();
    }
  }

  StreamReader& out() noexcept { return out_; }
  StreamReader& err() noexcept { return err_; }

 private:
  bool threaded() const noexcept { return threads_ended_.has_value(); }

  Wait serve_here(const ChildProcess& child, Deadline deadline, const std::string& program) {
    for (;;) {
      if (out_.large() || err_.large()) {
        return Wait::kOutgrown;
      }
      if (held_.exited() && !out_.open() && !err_.open()) {
        return Wait::kReady;
      }
      std::optional<int> timeout = poll_timeout(deadline);
      if (!timeout) {
        return Wait::kExpired;
      }
      if (const std::optional<Clock::time_point> held_at =
              held_.check(out_.open() || err_.open())) {
        const std::optional<int> until_check = poll_timeout(*held_at);
        timeout =
            *timeout < 0 ? until_check.value_or(0) : std::min(*timeout, until_check.value_or(0));
      }
      pollfd fds[5];
      nfds_t count = 0;
      auto watch = [&fds, &count](bool wanted, int fd, short events) {
        if (!wanted) {
          return -1;
        }
        fds[count] = {fd, events, 0};
        return static_cast<int>(count++);
      };
      watch(true, stop_, POLLIN);
      // A pidfd (or the fallback's event) stays readable once the child has ended.
      const int exit_at = watch(!held_.exited(), child.exit_event(), POLLIN);
      const int out_at = watch(out_.open(), out_.fd(), POLLIN);
      const int err_at = watch(err_.open(), err_.fd(), POLLIN);
      const int input_at = watch(input_.pending(), input_.fd(), POLLOUT);
      const int ready = ::poll(fds, count, *timeout);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw Error::from_errno(errno, "wait for", program);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        return Wait::kStopped;
      }
      auto has_events = [&fds](int at) { return at >= 0 && fds[at].revents != 0; };
      if (has_events(exit_at)) {
        child_exited();
      }
      if (has_events(out_at)) {
        static_cast<void>(out_.read_once());
      }
      if (has_events(err_at)) {
        static_cast<void>(err_.read_once());
      }
      if (has_events(input_at)) {
        input_.write_some(true);
      }
    }
  }

  using Clock = std::chrono::steady_clock;

  void child_exited() noexcept { held_.child_exited(); }

  void hand_off(const std::string& program) {
    threads_ended_.emplace(program);
    if (input_.pending()) {
      writer_ = input_.hand_off(stop_, program);
    }
    auto reader = [this](StreamReader& stream) {
      return [this, &stream] {
        stream.drain(stop_);
        threads_ended_->add();
      };
    };
    if (out_.open()) {
      enlarge_pipe(out_.fd());
      out_reader_ = start_thread(program, reader(out_));
      ++readers_;
    }
    if (err_.open()) {
      enlarge_pipe(err_.fd());
      err_reader_ = start_thread(program, reader(err_));
      ++readers_;
    }
  }

  StreamReader out_;
  StreamReader err_;
  InputFeed& input_;
  const int stop_;
  detail::HeldOutputWatch held_;
  // Set once the streams have threads of their own: the readers started and their ends counted.
  std::optional<EndCounter> threads_ended_;
  std::uint64_t readers_ = 0;
  // Declared last, so that they are joined before anything they use goes.
  Thread writer_;
  Thread out_reader_;
  Thread err_reader_;
};

}  // namespace

CapturedOutput run_captured(Command command) {
  check_command(command);
  const std::string& program = command.program;
  RunControl* const control = RunControl::current();
  if (control != nullptr && control->interrupted()) {
    throw detail::run_interrupted(*control, program);
  }
  Pipe input = make_child_pipe();
  Pipe output = make_child_pipe();
  Pipe errors = make_child_pipe();
  // Only our own ends are made non-blocking: the child's ends are separate open files.
  set_nonblocking(input.write_end, program);
  set_nonblocking(output.read_end, program);
  set_nonblocking(errors.read_end, program);
  StopSignal stop(program);

  // Mostly the whole payload fits in the pipe before the child starts, and the child then finds
  // its input complete and ended.
  InputFeed feed_input(std::move(input.write_end), command.stdin_payload
                                                       ? std::string_view(*command.stdin_payload)
                                                       : std::string_view());
  if (feed_input.pending()) {
    feed_input.write_some(false);
  }
  // Destroyed in reverse: the registration goes first, then the child is killed and reaped
  // (should it still be running), then the stop signal is raised and only then are the threads
  // joined, so that none of them can wait for ever on a pipe that a stray grandchild holds.
  RunStreams streams(std::move(output.read_end), std::move(errors.read_end), feed_input, stop.fd());
  RaiseOnExit stop_threads(stop);
  ChildProcess child =
      spawn(command, input.read_end.get(), output.write_end.get(), errors.write_end.get());
  // From now on only the child holds these ends, so the readers see end of input once it (and
  // whatever it started that shares them) has closed them.
  input.read_end.close();
  output.write_end.close();
  errors.write_end.close();
  child.watch_exit(program);
  RunControl::Registration registration;
  if (control != nullptr) {
    registration = control->register_child(
        [group = child.pid()](StopHow how) {
          posix::signal_process_group(group, how == StopHow::kKill ? SIGKILL : SIGTERM);
        },
        [&stop] { stop.raise(); });
  }

  Deadline deadline;
  if (command.time_limit) {
    deadline = std::chrono::steady_clock::now() + *command.time_limit;
  }
  const Wait waited = streams.serve(child, deadline, program);
  if (waited == Wait::kExpired) {
    // The same grace as an interrupt gives, to the child and to whatever it started that still
    // holds the output after the child itself has exited.
    child.signal_all(SIGTERM);
    static_cast<void>(streams.serve(
        child, std::chrono::steady_clock::now() + RunControl::kTerminateGrace, program));
    child.signal_all(SIGKILL);
  } else if (waited == Wait::kStopped) {
    // Only a cancel from the run raises the signal this early, after killing the group.
    child.signal_all(SIGKILL);
  }
  registration = RunControl::Registration();
  stop.raise();
  const ExitStatus status = posix::exit_status_from_wait(child.wait(program));
  streams.finish();
  Drained out = streams.out().finish();
  Drained err = streams.err().finish();
  return detail::run_outcome(program, control, status, std::move(out), std::move(err),
                             waited == Wait::kExpired ? command.time_limit : std::nullopt);
}

}  // namespace platform
