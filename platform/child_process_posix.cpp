#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// A pipe holds 64 KiB by default, so one read rarely returns more.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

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

// Writes the payload and closes the pipe. Any failure just ends the writing: a child is free to
// exit without reading its input.
void feed(FileDescriptor fd, std::string_view payload) noexcept {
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
    } else if (errno != EINTR) {
      return;
    }
  }
}

// Reads until end of input, so that the child never blocks on a full pipe.
void discard_rest(int fd) noexcept {
  char scratch[4096];
  for (;;) {
    const ssize_t got = ::read(fd, scratch, sizeof scratch);
    if (got == 0 || (got < 0 && errno != EINTR)) {
      return;
    }
  }
}

// Everything read from `fd` up to end of input. A stream that fails part way is dropped whole:
// a silently truncated capture would pass for the child's complete output.
ByteBuffer drain(FileDescriptor fd) noexcept {
  ByteBuffer bytes;
  try {
    for (;;) {
      char* room = bytes.prepare(kReadChunk);
      const ssize_t got = ::read(fd.get(), room, kReadChunk);
      if (got > 0) {
        bytes.commit(static_cast<std::size_t>(got));
      } else if (got == 0) {
        bytes.shrink_to_fit();
        return bytes;
      } else if (errno != EINTR) {
        return ByteBuffer();
      }
    }
  } catch (const std::bad_alloc&) {
    bytes = ByteBuffer();
    discard_rest(fd.get());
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

CapturedOutput run_captured(Command command) {
  check_command(command);
  Pipe input = make_child_pipe();
  Pipe output = make_child_pipe();
  Pipe errors = make_child_pipe();

  CapturedOutput captured;
  // The threads are declared before the child: on an exception the child is killed and reaped
  // first, which closes the pipes that the threads wait on, and only then are they joined.
  std::jthread writer;
  std::jthread out_reader;
  std::jthread err_reader;
  ChildProcess child =
      spawn(command, input.read_end.get(), output.write_end.get(), errors.write_end.get());
  // From now on only the child holds these ends, so the readers see end of input once it (and
  // whatever it started that shares them) has closed them.
  input.read_end.close();
  output.write_end.close();
  errors.write_end.close();

  if (command.stdin_payload && !command.stdin_payload->empty()) {
    writer = start_thread(command.program, feed, std::move(input.write_end),
                          std::string_view(*command.stdin_payload));
  } else {
    input.write_end.close();
  }
  out_reader = start_thread(command.program,
                            [&out = captured.out, fd = std::move(output.read_end)]() mutable {
                              out = drain(std::move(fd));
                            });
  err_reader = start_thread(command.program,
                            [&err = captured.err, fd = std::move(errors.read_end)]() mutable {
                              err = drain(std::move(fd));
                            });

  if (writer.joinable()) {
    writer.join();
  }
  captured.status = ExitStatus::from_wait_status(child.wait(command.program));
  out_reader.join();
  err_reader.join();
  return captured;
}

}  // namespace platform
