#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "child_process_posix.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "file_descriptor.hpp"
#include "run_control.hpp"
#include "utf8.hpp"

namespace platform {

namespace detail {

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

}  // namespace detail

ExitStatus ExitStatus::from_wait_status(int status) noexcept {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.kind = Kind::kExited;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.kind = Kind::kSignaled;
    result.code = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status) != 0;
  } else {
    // A stopped or continued child is only reported when asked for, which we never do; should
    // one get here anyway, it must not read as success.
    result.kind = Kind::kExited;
    result.code = -1;
  }
  return result;
}

namespace {

// A pipe holds 64 KiB by default, so one read rarely returns more; reads start at that size and
// grow while they keep coming back full, up to what an enlarged pipe holds.
constexpr std::size_t kFirstRead = std::size_t{64} << 10;
// A chatty child fills a default pipe in a moment and then waits for us at every 64 KiB; a
// larger pipe lets it write on while we copy, and lets each of our reads take more at once.
constexpr std::size_t kLargePipe = std::size_t{1} << 20;

// A started child until it has been reaped. Should it not be (an error on the way), the
// destructor kills the child's whole process group, so that nothing it started keeps running
// or holds our pipes open, and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill_and_reap();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const noexcept { return pid_; }

  // Sends `signal` to the child's process group and to the child itself (should it have left
  // the group). Only valid before the child is reaped, which keeps both numbers from reuse.
  void signal_all(int signal) const noexcept {
    static_cast<void>(::kill(-pid_, signal));
    static_cast<void>(::kill(pid_, signal));
  }

  // Waits for the child to end and returns its wait status. Throws Error.
  int wait(const std::string& program) {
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
  void kill_and_reap() noexcept {
    if (pid_ <= 0) {
      return;
    }
    // Failures are expected here (a group that is already gone) and leave nothing to do. The
    // child itself is signalled too in case it has left its group. Until it is reaped, its
    // number cannot be reused, so neither signal can reach a stranger.
    static_cast<void>(::kill(-pid_, SIGKILL));
    static_cast<void>(::kill(pid_, SIGKILL));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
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

ChildProcess spawn(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd) {
  const std::string& program = command.program;

  SpawnFileActions actions(program);
  check_setup(::posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, STDIN_FILENO), program);
  check_setup(::posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO), program);
  check_setup(::posix_spawn_file_actions_adddup2(actions.get(), stderr_fd, STDERR_FILENO), program);
  // Descriptors that other code opened without close-on-exec must not leak into the child.
  check_setup(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
              program);

  // Whatever this thread blocks or the process ignores, the child starts like a fresh process,
  // leading a process group of its own so that everything it starts can be ended together.
  SpawnAttributes attributes(program);
  sigset_t all_signals;
  sigset_t no_signals;
  if (::sigfillset(&all_signals) != 0 || ::sigemptyset(&no_signals) != 0) {
    throw Error::from_errno(errno, "prepare to start", program);
  }
  check_setup(::posix_spawnattr_setsigdefault(attributes.get(), &all_signals), program);
  check_setup(::posix_spawnattr_setsigmask(attributes.get(), &no_signals), program);
  check_setup(::posix_spawnattr_setpgroup(attributes.get(), 0), program);
  check_setup(
      ::posix_spawnattr_setflags(attributes.get(),
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP)),
      program);

  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  arg_strings.push_back(program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = apply_env_changes(environment_snapshot(), command.env);
  std::vector<char*> argv = pointers_to(arg_strings);
  std::vector<char*> envp = pointers_to(env_strings);

  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                      argv.data(), envp.data());
      error != 0) {
    throw Error::from_errno(error, "start", program);
  }
  return ChildProcess(pid);
}

// Once raised, stays raised: wakes every thread that serves one child, however many times
// they look. An eventfd that is never read is readable for good.
class StopSignal {
 public:
  explicit StopSignal(const std::string& program) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) {
      throw Error::from_errno(errno, "create a stop event for", program);
    }
  }

  void raise() noexcept {
    const std::uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof one) < 0) {
      // Only a full counter refuses the write (EAGAIN), and a full counter is raised already.
    }
  }

  int fd() const noexcept { return fd_.get(); }

 private:
  FileDescriptor fd_;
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

// Counts the serving threads that have ended; the case thread polls it.
class EndCounter {
 public:
  explicit EndCounter(const std::string& program) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) {
      throw Error::from_errno(errno, "create an end event for", program);
    }
  }

  void add() noexcept {
    const std::uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof one) < 0) {
      // Only a counter at its maximum refuses the write, and this one counts to three.
    }
  }

  // Takes the ends added since the last call into the total and returns it.
  std::uint64_t total() noexcept {
    std::uint64_t added = 0;
    if (::read(fd_.get(), &added, sizeof added) == static_cast<ssize_t>(sizeof added)) {
      total_ += added;
    }
    return total_;
  }

  int fd() const noexcept { return fd_.get(); }

 private:
  FileDescriptor fd_;
  std::uint64_t total_ = 0;
};

void set_nonblocking(const FileDescriptor& fd, const std::string& program) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Error::from_errno(errno, "make a pipe non-blocking for", program);
  }
}

// A descriptor that becomes readable when the child ends, without reaping it: until we reap
// it, neither its number nor its process group's can be reused, so signalling them stays safe.
FileDescriptor watch_exit(pid_t pid, const std::string& program) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    throw Error::from_errno(errno, "watch for the exit of", program);
  }
  return FileDescriptor(static_cast<int>(fd));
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
void enlarge_pipe(const FileDescriptor& fd) noexcept {
  static_cast<void>(::fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(kLargePipe)));
}

// Everything read from the non-blocking `fd` up to end of input, or up to `stop` (then with
// what had arrived by that moment). A stream that fails part way is dropped whole: a silently
// truncated capture would pass for the child's complete output.
// `valid_utf8` receives how much of it is well-formed UTF-8, checked read by read.
ByteBuffer drain(FileDescriptor fd, int stop, std::size_t& valid_utf8) noexcept {
  ByteBuffer bytes;
  Utf8PrefixCheck check;
  valid_utf8 = 0;
  try {
    bool stopped = false;
    std::size_t chunk = kFirstRead;
    for (;;) {
      char* room = bytes.prepare(chunk);
      const ssize_t got = ::read(fd.get(), room, chunk);
      if (got > 0) {
        bytes.commit(static_cast<std::size_t>(got));
        check.update(bytes.view());
        if (static_cast<std::size_t>(got) == chunk && chunk < kLargePipe) {
          chunk *= 2;
        }
      } else if (got == 0) {
        bytes.shrink_to_fit();
        valid_utf8 = check.valid();
        return bytes;
      } else if (errno == EAGAIN) {
        if (stopped) {
          bytes.shrink_to_fit();
          valid_utf8 = check.valid();
          return bytes;
        }
        // Once stopped, one more pass takes what had already arrived.
        stopped = !wait_ready(fd.get(), POLLIN, stop);
      } else if (errno != EINTR) {
        return ByteBuffer();
      }
    }
  } catch (const std::bad_alloc&) {
    return ByteBuffer();
  }
}

template <typename... Args>
std::jthread start_thread(const std::string& program, Args&&... args) {
  try {
    return std::jthread(std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    throw Error::from_errno(error.code().value(), "start a thread for", program);
  }
}

}  // namespace

namespace {

enum class Wait { kReady, kStopped, kExpired };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until `fd` is readable, `stop` is raised or `deadline` passes.
Wait wait_until(int fd, int stop, Deadline deadline, const std::string& program) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Wait::kExpired;
      }
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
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

// How long a child that ran out of time gets to end on SIGTERM.
constexpr std::chrono::seconds kTerminateGrace{1};

}  // namespace

CapturedOutput run_captured(Command command) {
  check_command(command);
  const std::string& program = command.program;
  RunControl* const control = RunControl::current();
  auto interrupted = [control, &program] {
    return Error(ErrorKind::kInterrupted, "run", program,
                 "interrupted by " + signal_display_name(control->interrupt_signal()));
  };
  if (control != nullptr && control->interrupted()) {
    throw interrupted();
  }
  Pipe input = make_child_pipe();
  Pipe output = make_child_pipe();
  Pipe errors = make_child_pipe();
  // Only our own ends are made non-blocking: the child's ends are separate open files.
  set_nonblocking(input.write_end, program);
  set_nonblocking(output.read_end, program);
  set_nonblocking(errors.read_end, program);
  enlarge_pipe(output.read_end);
  enlarge_pipe(errors.read_end);
  StopSignal stop(program);
  EndCounter readers_ended(program);

  CapturedOutput captured;
  // Destroyed in reverse: the registration goes first, then the child is killed and reaped
  // (should it still be running), then the stop signal is raised and only then are the threads
  // joined, so that none of them can wait for ever on a pipe that a stray grandchild holds.
  std::jthread writer;
  std::jthread out_reader;
  std::jthread err_reader;
  RaiseOnExit stop_threads(stop);
  ChildProcess child =
      spawn(command, input.read_end.get(), output.write_end.get(), errors.write_end.get());
  // From now on only the child holds these ends, so the readers see end of input once it (and
  // whatever it started that shares them) has closed them.
  input.read_end.close();
  output.write_end.close();
  errors.write_end.close();
  const FileDescriptor exited = watch_exit(child.pid(), program);
  RunControl::Registration registration;
  if (control != nullptr) {
    registration = control->register_child(child.pid(), [&stop] { stop.raise(); });
  }

  if (command.stdin_payload && !command.stdin_payload->empty()) {
    writer = start_thread(program, feed, std::move(input.write_end),
                          std::string_view(*command.stdin_payload), stop.fd());
  } else {
    input.write_end.close();
  }
  auto reader = [&stop, &readers_ended](ByteBuffer& into, std::size_t& valid_utf8,
                                        FileDescriptor& fd) {
    return [&into, &valid_utf8, fd = std::move(fd), &stop, &readers_ended]() mutable {
      into = drain(std::move(fd), stop.fd(), valid_utf8);
      readers_ended.add();
    };
  };
  out_reader =
      start_thread(program, reader(captured.out, captured.out_valid_utf8, output.read_end));
  err_reader =
      start_thread(program, reader(captured.err, captured.err_valid_utf8, errors.read_end));

  Deadline deadline;
  if (command.time_limit) {
    deadline = std::chrono::steady_clock::now() + *command.time_limit;
  }
  Wait waited = wait_until(exited.get(), stop.fd(), deadline, program);
  while (waited == Wait::kReady && readers_ended.total() < 2) {
    waited = wait_until(readers_ended.fd(), stop.fd(), deadline, program);
  }
  if (waited == Wait::kExpired) {
    child.signal_all(SIGTERM);
    static_cast<void>(wait_until(exited.get(), stop.fd(),
                                 std::chrono::steady_clock::now() + kTerminateGrace, program));
    child.signal_all(SIGKILL);
  } else if (waited == Wait::kStopped) {
    // Only a cancel from the run raises the signal this early, after killing the group.
    child.signal_all(SIGKILL);
  }
  registration = RunControl::Registration();
  stop.raise();
  captured.status = ExitStatus::from_wait_status(child.wait(program));
  if (writer.joinable()) {
    writer.join();
  }
  out_reader.join();
  err_reader.join();

  if (control != nullptr && control->interrupted()) {
    throw interrupted();
  }
  if (waited == Wait::kExpired) {
    throw TimedOut(program, *command.time_limit, std::move(captured.out), std::move(captured.err));
  }
  return captured;
}

}  // namespace platform
