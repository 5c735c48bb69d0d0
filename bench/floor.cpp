// The least a program can do to make the suite's four tool runs: for each, a fresh private home
// from mkdtemp, the tool started by posix_spawn on three pipes, one poll loop that feeds the
// event and keeps both outputs in memory (in the same kind of buffer and through the same size
// of pipe as the suite), a wait, and the home removed. No judging, no decoding. Timing the suite
// against this shows what the suite itself costs.
//
// Usage: floor TOOL. Exits 0 when every run could be made and the tool exited 0 each time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Run {
  std::string_view payload;
  std::vector<std::string> extra_env;
};

constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000000";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Grows like the suite's capture buffer: one anonymous mapping, asked for huge pages, doubled by
// mremap, so that no byte is copied twice and page faults stay few. (A buffer on
// malloc takes one page fault per 4 KiB, which on some virtual machines costs more than all the
// rest of a capture; a floor that paid for those would hide what the suite itself costs.)
struct Capture {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::size_t chunk = std::size_t{64} << 10;

  ~Capture() {
    if (data != nullptr) {
      ::munmap(data, capacity);
    }
  }

  // Reads once from `fd`; false at end of input.
  bool read_from(int fd) {
    constexpr std::size_t kFirst = std::size_t{2} << 20;
    if (capacity - size < chunk) {
      const std::size_t grown = capacity == 0 ? kFirst : capacity * 2;
      void* moved = data == nullptr ? ::mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : ::mremap(data, capacity, grown, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) {
        die("mmap");
      }
      if (data == nullptr) {
        static_cast<void>(::madvise(moved, grown, MADV_HUGEPAGE));
      }
      data = static_cast<char*>(moved);
      capacity = grown;
    }
    const ssize_t got = ::read(fd, data + size, chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        return true;
      }
      die("read");
    }
    size += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) == chunk && chunk < (std::size_t{1} << 20)) {
      chunk *= 2;
    }
    return got > 0;
  }
};

bool dropped(std::string_view entry) {
  for (std::string_view name :
       {"VTL_HOME=", "HOME=", "USERPROFILE=", "YURN_HANDOFF_CHILD=", "VTL_TRAMPOLINE_GUARD=",
        "YURN_ECHO_COMMUNE=", "YURN_SKIP_RESUME=", "CLAUDE_CODE_TEAM_NAME=", "YURN_SESSION_ID="}) {
    if (entry.starts_with(name)) {
      return true;
    }
  }
  return false;
}

int run_once(const char* tool, const Run& run) {
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  }
  std::string home = base + "/floor-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) {
    die("mkdtemp");
  }

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!dropped(*entry)) {
      env.emplace_back(*entry);
    }
  }
  for (const char* name : {"VTL_HOME=", "HOME=", "USERPROFILE="}) {
    env.push_back(name + home);
  }
  env.insert(env.end(), run.extra_env.begin(), run.extra_env.end());
  std::vector<char*> envp;
  for (std::string& entry : env) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    die("pipe2");
  }
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0 ||
      ::posix_spawn_file_actions_adddup2(&actions, in[0], 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(&actions, out[1], 1) != 0 ||
      ::posix_spawn_file_actions_adddup2(&actions, err[1], 2) != 0) {
    die("posix_spawn_file_actions");
  }
  char subcommand[] = "plugin-session-start";
  char* argv[] = {const_cast<char*>(tool), subcommand, nullptr};
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, tool, &actions, nullptr, argv, envp.data());
      error != 0) {
    errno = error;
    die("posix_spawn");
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (::fcntl(in[1], F_SETFL, O_NONBLOCK) != 0) {
    die("fcntl");
  }
  // As the suite does: a larger pipe where the system allows it.
  static_cast<void>(::fcntl(out[0], F_SETPIPE_SZ, 1 << 20));
  static_cast<void>(::fcntl(err[0], F_SETPIPE_SZ, 1 << 20));

  Capture captured_out;
  Capture captured_err;
  std::string_view payload = run.payload;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      Capture& capture = i == 0 ? captured_out : captured_err;
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !capture.read_from(fds[i].fd)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t written = ::write(fds[2].fd, payload.data(), payload.size());
      if (written > 0) {
        payload.remove_prefix(static_cast<std::size_t>(written));
      }
      if (payload.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) {
    ::close(fds[2].fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      die("waitpid");
    }
  }
  if (::rmdir(home.c_str()) != 0) {
    die("rmdir");
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor TOOL\n");
    return 2;
  }
  // A reader that went away must show as a failed write, not end this process.
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    die("signal");
  }
  const std::string clear = R"({"source":"clear","session_id":")" + std::string(kSession) + R"("})";
  const Run runs[] = {
      {clear, {"YURN_SESSION_ID=" + std::string(kSession), "VTL_TRAMPOLINE_GUARD=1"}},
      {R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})", {}},
      {R"({"source":"startup","agent_type":"orlume","session_id":"00000000-0000-4000-8000-000000000000"})",
       {}},
      {R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})",
       {"YURN_HANDOFF_CHILD=1"}},
  };
  int failures = 0;
  for (const Run& run : runs) {
    failures += run_once(argv[1], run);
  }
  return failures == 0 ? 0 : 1;
}
