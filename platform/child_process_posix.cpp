#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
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

// Waits in a thread of its own for `pid` to end, without reaping it, then raises `event`.
void wait_for_exit_then_raise(pid_t pid, int event) noexcept {
  siginfo_t info{};
  // Fails only once nothing is left to wait for (ECHILD); either way the child is gone.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the event is raised already.
  const ssize_t written = ::write(event, &one, sizeof one);
  static_cast<void>(written);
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
        exit_event_(std::move(other.exit_event_)),
        exit_waiter_(std::move(other.exit_waiter_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill_and_reap();
      pid_ = std::exchange(other.pid_, -1);
      exit_event_ = std::move(other.exit_event_);
      exit_waiter_ = std::move(other.exit_waiter_);
    }
    return *this;
  }
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const noexcept { return pid_; }

  // Makes exit_event() readable once the child ends, without reaping it: until we reap it,
  // neither its number nor its process group's can be reused, so signalling them stays safe.
  // Where the kernel has no pidfd_open or a sandbox denies it, a thread waits instead; it is
  // joined before the child is reaped, so that its wait can never meet a stranger that got the
  // child's number. Throws Error.
  void watch_exit(const std::string& program) {
    const long pidfd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (pidfd >= 0) {
      exit_event_ = FileDescriptor(static_cast<int>(pidfd));
      return;
    }
    if (errno != ENOSYS && errno != EPERM) {
      throw Error::from_errno(errno, "watch for the exit of", program);
    }
    exit_event_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!exit_event_.valid()) {
      throw Error::from_errno(errno, "watch for the exit of", program);
    }
    try {
      exit_waiter_ = std::jthread(wait_for_exit_then_raise, pid_, exit_event_.get());
    } catch (const std::system_error& error) {
      throw Error::from_errno(error.code().value(), "start a thread to wait for", program);
    }
  }

  // Readable once the child has ended; only after watch_exit().
  int exit_event() const noexcept { return exit_event_.get(); }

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
  // A pidfd, or an eventfd that exit_waiter_ raises; it outlives the thread that writes to it.
  FileDescriptor exit_event_;
  std::jthread exit_waiter_;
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
    if (error == ENOENT) {
      if (std::optional<Error> why = missing_interpreter(program)) {
        throw std::move(*why);
      }
    }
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

// What one reader brought back from a stream.
struct Drained {
  ByteBuffer bytes;
  // How much of `bytes` is well-formed UTF-8, checked read by read.
  std::size_t valid_utf8 = 0;
  // Set when memory ran out: how many bytes were held at that moment. They were let go, and the
  // rest of the stream was read and thrown away.
  std::optional<std::size_t> out_of_memory_after;
};

// Everything read from the non-blocking `fd` up to end of input, or up to `stop` (then with
// what had arrived by that moment). A stream that fails part way is dropped whole: a silently
// truncated capture would pass for the child's complete output. So is one that outgrows the
// memory we can have, but that is said (out_of_memory_after) and the stream is still read to
// its end, so that the child is not ended by SIGPIPE for a fault of ours.
Drained drain(FileDescriptor fd, int stop) noexcept {
  Drained drained;
  ByteBuffer& bytes = drained.bytes;
  Utf8PrefixCheck check;
  // Where reads go once memory has run out; small enough for any thread's stack.
  char discard[16 << 10];
  bool discarding = false;
  bool stopped = false;
  std::size_t chunk = kFirstRead;
  for (;;) {
    char* room = discard;
    std::size_t size = sizeof discard;
    if (!discarding) {
      try {
        room = bytes.prepare(chunk);
        size = chunk;
      } catch (const std::bad_alloc&) {
        drained.out_of_memory_after = bytes.size();
        bytes = ByteBuffer();
        discarding = true;
      }
    }
    const ssize_t got = ::read(fd.get(), room, size);
    if (got > 0) {
      if (discarding) {
        continue;
      }
      bytes.commit(static_cast<std::size_t>(got));
      check.update(bytes.view());
      if (static_cast<std::size_t>(got) == chunk && chunk < kLargePipe) {
        chunk *= 2;
      }
    } else if (got == 0) {
      break;
    } else if (errno == EAGAIN) {
      if (stopped) {
        break;
      }
      // Once stopped, one more pass takes what had already arrived.
      stopped = !wait_ready(fd.get(), POLLIN, stop);
    } else if (errno != EINTR) {
      bytes = ByteBuffer();
      return drained;
    }
  }
  bytes.shrink_to_fit();
  drained.valid_utf8 = discarding ? 0 : check.valid();
  return drained;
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

// Waits until the child has exited and both of its outputs have ended (whatever it started may
// hold them open), `stop` is raised or `deadline` passes.
Wait wait_for_run_end(const ChildProcess& child, EndCounter& readers_ended, int stop,
                      Deadline deadline, const std::string& program) {
  Wait waited = wait_until(child.exit_event(), stop, deadline, program);
  while (waited == Wait::kReady && readers_ended.total() < 2) {
    waited = wait_until(readers_ended.fd(), stop, deadline, program);
  }
  return waited;
}

// A stream that outgrew the memory we could have.
Error out_of_memory(std::string_view stream, const std::string& program, std::size_t held) {
  std::string operation = "capture ";
  operation += stream;
  operation += " of";
  return Error(ErrorKind::kOutOfMemory, std::move(operation), program,
               "no memory left after holding " + std::to_string(held) +
                   " bytes (the rest was read and discarded)");
}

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
  Drained out;
  Drained err;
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
  child.watch_exit(program);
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
  auto reader = [&stop, &readers_ended](Drained& into, FileDescriptor& fd) {
    return [&into, fd = std::move(fd), &stop, &readers_ended]() mutable {
      into = drain(std::move(fd), stop.fd());
      readers_ended.add();
    };
  };
  out_reader = start_thread(program, reader(out, output.read_end));
  err_reader = start_thread(program, reader(err, errors.read_end));

  Deadline deadline;
  if (command.time_limit) {
    deadline = std::chrono::steady_clock::now() + *command.time_limit;
  }
  const Wait waited = wait_for_run_end(child, readers_ended, stop.fd(), deadline, program);
  if (waited == Wait::kExpired) {
    // The same grace as an interrupt gives, to the child and to whatever it started that still
    // holds the output after the child itself has exited.
    child.signal_all(SIGTERM);
    static_cast<void>(
        wait_for_run_end(child, readers_ended, stop.fd(),
                         std::chrono::steady_clock::now() + RunControl::kTerminateGrace, program));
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
  // Before a time-out: what it would show of the output would be missing the stream given up.
  if (out.out_of_memory_after) {
    throw out_of_memory("standard output", program, *out.out_of_memory_after);
  }
  if (err.out_of_memory_after) {
    throw out_of_memory("standard error", program, *err.out_of_memory_after);
  }
  if (waited == Wait::kExpired) {
    throw TimedOut(program, *command.time_limit, std::move(out.bytes), std::move(err.bytes));
  }
  captured.out = std::move(out.bytes);
  captured.out_valid_utf8 = out.valid_utf8;
  captured.err = std::move(err.bytes);
  captured.err_valid_utf8 = err.valid_utf8;
  return captured;
}

}  // namespace platform
