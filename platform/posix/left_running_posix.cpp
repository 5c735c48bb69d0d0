// Ending what a child left running once it has exited.
//
// On Linux this process asks to be handed the orphans of its descendants
// (PR_SET_CHILD_SUBREAPER, which needs no privilege): once the child has exited, every process
// it started that still runs is then a child of ours, or a descendant of one, whether it stayed
// in the child's process group or left it, or its session, or forked twice. Those are found in
// the children lists of our own threads, ended with SIGKILL one generation at a time (the
// children of one ended are handed to us in turn), and reaped, so that each is gone before the
// caller removes the files it could have written to. Only processes outside our own session are
// taken: a child of the child never joins it, and a helper that other code of ours forks stays
// in it. Only while a single child of ours runs is one that left the child's session taken as
// its; with several at once such a process waits for the last of them, as it cannot be told
// whose it is. A process cannot escape this way except by asking another to start it (a
// service manager, say).
//
// Elsewhere (macOS, the BSDs: the portable build), nothing hands orphans to us and no portable
// call lists a process group, so the child's process group is ended as a whole while the child,
// unreaped, keeps its number from reuse; how many it held is unknown, and what left it keeps
// running.

#include "platform/posix/left_running_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/posix/file_descriptor.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <dirent.h>
#include <sys/prctl.h>  // Linux: PR_SET_CHILD_SUBREAPER

#include "platform/posix/linux_fast_path.hpp"
#endif

namespace platform::posix {
namespace {

// Recursive: a start that fails reaps its child, and so forgets it, under the lock.
std::recursive_mutex started_mutex;
// Children that spawn() started and has not reaped; few at once.
std::vector<pid_t> started;

// Asks ESRCH of a process group until it answers so or `limit` passes; whether it still had a
// member when first asked.
bool wait_for_group_gone(pid_t group, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool had_member = false;
  auto pause = std::chrono::microseconds(200);
  while (::kill(-group, 0) == 0 || errno == EPERM) {
    had_member = true;
    if (std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return had_member;
}

LeftRunning end_process_group(pid_t pid, const std::function<void()>& reap) {
  // The child, unreaped, still holds its group's number, so this reaches no stranger.
  static_cast<void>(::kill(-pid, SIGKILL));
  reap();
  LeftRunning ended;
  // Once the child is reaped, a group that is still there holds only what it left.
  ended.uncounted = wait_for_group_gone(pid, kGroupGoneWithin);
  return ended;
}

#if defined(APICK_LINUX_FAST_PATHS)
std::once_flag adopt_once;
std::atomic<bool> adopting{false};

// The number at the start of `text`; -1 for none.
pid_t number_in(std::string_view text) noexcept {
  pid_t value = -1;
  static_cast<void>(std::from_chars(text.data(), text.data() + text.size(), value));
  return value;
}

// The whole of a small /proc file; nullopt when it cannot be read (the process is gone).
std::optional<std::string> read_proc_file(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0 || text.size() > 16384) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Appends the pids in a /proc children list to `children`.
void add_children(std::string_view list, std::vector<pid_t>& children) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(' '), list.size());
    if (const pid_t child = number_in(list.substr(0, end)); child > 0) {
      children.push_back(child);
    }
    list.remove_prefix(std::min(end + 1, list.size()));
  }
}

// The children of every thread of ours, in no order; nullopt when /proc cannot be read. The
// kernel hands orphans to the first of our threads that lives, the main one, and a child
// started with CLONE_PARENT is a child of the thread that started the tool, which calls this:
// so those two lists are read, and all threads' only once the main thread has ended.
std::optional<std::vector<pid_t>> our_children() {
  const std::optional<std::string> main_list =
      read_proc_file("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  if (main_list) {
    std::vector<pid_t> children;
    add_children(*main_list, children);
    if (::gettid() != ::getpid()) {
      add_children(read_proc_file("/proc/thread-self/children").value_or(""), children);
    }
    return children;
  }
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return std::nullopt;
  }
  std::vector<pid_t> children;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    // A thread that has just ended has no list, and had no children either.
    const std::optional<std::string> list =
        read_proc_file(std::string("/proc/self/task/") + entry->d_name + "/children");
    std::string_view rest = list ? std::string_view(*list) : std::string_view();
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(' '), rest.size());
      if (const pid_t child = number_in(rest.substr(0, end)); child > 0) {
        children.push_back(child);
      }
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  ::closedir(tasks);
  return children;
}

struct ProcessFacts {
  char state = '?';
  pid_t session = -1;
  // Clock ticks after boot; -1 when not shown.
  long long start_time = -1;
};

// From /proc/PID/stat, whose command name, in parentheses, may hold anything but ends at the
// last ')'.
std::optional<ProcessFacts> facts_of(pid_t pid) {
  const std::optional<std::string> stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return std::nullopt;
  }
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // ") S PPID PGRP SESSION ..."
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 4 || fields[0].empty()) {
    return std::nullopt;
  }
  ProcessFacts facts;
  facts.state = fields[0][0];
  facts.session = number_in(fields[3]);
  if (fields.size() == 20) {
    static_cast<void>(std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(),
                                      facts.start_time));
  }
  return facts;
}

// The command line of `pid`, its words separated by spaces; empty when it shows none.
std::string command_of(pid_t pid) {
  std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  while (!line.empty() && line.back() == '\0') {
    line.pop_back();
  }
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// Waits for our child `pid`, which is ending, and reaps it.
void reap_child(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One generation of what `pid` left: the children of ours that are its, none of them reaped.
struct Generation {
  std::vector<pid_t> running;
  std::vector<pid_t> ended;
};

// `started_at` is the child's start time: a process that left the child's session is taken as
// the child's only when it started later, so that what the suite's own parent left as our
// children (a shell that ran jobs and then exec'd the suite) is spared.
// Children of ours that no child started: what the process that exec'd the suite had started
// (a shell's background jobs), each with its start time, so that a reused number is not spared.
std::vector<std::pair<pid_t, long long>> inherited;

bool is_inherited(pid_t pid, const ProcessFacts& facts) {
  return std::find(inherited.begin(), inherited.end(), std::pair(pid, facts.start_time)) !=
         inherited.end();
}

// Linux: the orphans of our descendants become our children instead of init's. Of no use where
// /proc lists no thread's children (a kernel built without CONFIG_PROC_CHILDREN).
void adopt_orphans() noexcept {
  std::call_once(adopt_once, [] {
    try {
      for (const pid_t child : our_children().value_or(std::vector<pid_t>())) {
        if (const std::optional<ProcessFacts> facts = facts_of(child)) {
          inherited.emplace_back(child, facts->start_time);
        }
      }
    } catch (const std::bad_alloc&) {
      // Without the list, such a process can be taken for the first child's.
    }
    adopting.store(::access("/proc/thread-self/children", R_OK) == 0 &&
                       ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0,
                   std::memory_order_relaxed);
  });
}

std::optional<Generation> next_generation(pid_t pid, pid_t our_session, long long started_at) {
  const std::unique_lock<std::recursive_mutex> held(started_mutex);
  std::optional<std::vector<pid_t>> children = our_children();
  if (!children) {
    return std::nullopt;
  }
  const bool alone = started.size() == 1;
  Generation generation;
  for (const pid_t child : *children) {
    if (std::find(started.begin(), started.end(), child) != started.end()) {
      continue;
    }
    const std::optional<ProcessFacts> facts = facts_of(child);
    if (!facts || facts->session == our_session || is_inherited(child, *facts)) {
      continue;
    }
    if (facts->session != pid && (!alone || facts->start_time < started_at)) {
      continue;
    }
    (facts->state == 'Z' ? generation.ended : generation.running).push_back(child);
  }
  return generation;
}

std::optional<LeftRunning> end_descendants(pid_t pid) {
  const pid_t our_session = ::getsid(0);
  const std::optional<ProcessFacts> tool = facts_of(pid);
  const long long started_at = tool ? tool->start_time : -1;
  LeftRunning ended;
  for (;;) {
    std::optional<Generation> generation = next_generation(pid, our_session, started_at);
    if (!generation) {
      if (ended.count == 0) {
        return std::nullopt;
      }
      break;
    }
    if (generation->running.empty() && generation->ended.empty()) {
      break;
    }
    for (const pid_t child : generation->running) {
      std::string command = command_of(child);
      // Our unreaped child: its number is no one else's.
      static_cast<void>(::kill(child, SIGKILL));
      ++ended.count;
      if (!command.empty()) {
        ended.commands.push_back(std::move(command));
      }
    }
    // Those that ended by themselves are only reaped.
    for (const pid_t child : generation->running) {
      reap_child(child);
    }
    for (const pid_t child : generation->ended) {
      reap_child(child);
    }
  }
  return ended;
}
#endif

}  // namespace

std::unique_lock<std::recursive_mutex> lock_started_children() {
#if defined(APICK_LINUX_FAST_PATHS)
  // Before the child starts: a child that forks and exits at once would otherwise hand its
  // orphan to init before we asked for it.
  adopt_orphans();
#endif
  std::unique_lock<std::recursive_mutex> held(started_mutex);
  started.reserve(started.size() + 1);
  return held;
}

void note_started(pid_t pid, const std::unique_lock<std::recursive_mutex>&) noexcept {
  started.push_back(pid);
}

void note_reaped(pid_t pid) noexcept {
  const std::lock_guard<std::recursive_mutex> held(started_mutex);
  started.erase(std::remove(started.begin(), started.end(), pid), started.end());
}

LeftRunning end_left_running(pid_t pid, const std::function<void()>& reap) {
#if defined(APICK_LINUX_FAST_PATHS)
  if (adopting.load(std::memory_order_relaxed)) {
    // Linux: where /proc cannot be read, the child's group is all that can be found.
    if (std::optional<LeftRunning> ended = end_descendants(pid)) {
      reap();
      return std::move(*ended);
    }
  }
#endif
  return end_process_group(pid, reap);
}

}  // namespace platform::posix
