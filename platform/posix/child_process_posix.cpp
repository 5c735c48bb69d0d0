// The POSIX side of run_captured (whose policy is in core/child_process.cpp): one PosixChildRun
// per run, which starts the child (spawn_posix) and serves its streams (stream_service_posix).
//
// The streams are served on the case's own thread by one poll loop over the cancel event, the
// child's exit (a pidfd on Linux, else an event raised by a thread that waits for the child
// without reaping it), both outputs and the input, which is all a run with small outputs needs.
// Once an output grows past a pipe's worth, the streams still open get a thread each and the
// case's thread only waits for the child's exit and for the readers to end. The run's interrupt
// stops the child from another thread by signalling its process group (the child leads a
// session of its own), and cancels the wait by raising the cancel event. The child stays unreaped
// until its outputs are served, so its number and its group's cannot be reused while we signal
// them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/capture_outcome.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/child_run.hpp"
#include "platform/core/command_check.hpp"
#include "platform/core/error.hpp"
#include "platform/posix/child_process_posix.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/left_running_posix.hpp"
#include "platform/posix/outside_home_watch_posix.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/spawn_posix.hpp"
#include "platform/posix/stream_service_posix.hpp"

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

using posix::CancelEvent;
using posix::ChildProcess;
using posix::InputFeed;
using posix::StreamReader;

// A fresh pipe end has no status flags but its access mode, which F_SETFL leaves alone, so one
// call sets the flag without reading the others first.
void set_nonblocking(const FileDescriptor& fd, const std::string& program) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    throw Error::from_errno(errno, "make a pipe non-blocking for", program);
  }
}

// Raises a cancel event when destroyed.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelEvent& cancel) noexcept : cancel_(cancel) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { cancel_.raise(); }

 private:
  CancelEvent& cancel_;
};

// The filter for a run whose command asks for the watch; none for one that does not.
posix::WatchedStart watched_start(const Command& command) {
  posix::WatchedStart start;
  if (command.outside_home != nullptr && command.outside_home_sink != nullptr) {
    start.filter = &posix::outside_home_filter(command.program);
  }
  return start;
}

class PosixChildRun final : public detail::ChildRun {
 public:
  // `input`, `output` and `errors` are the pipes for the child's streams, our ends non-blocking;
  // the child's ends are closed here once it holds them.
  PosixChildRun(const Command& command, Pipe& input, Pipe& output, Pipe& errors)
      : program_(command.program),
        cancel_(program_),
        out_(std::move(output.read_end)),
        err_(std::move(errors.read_end)),
        input_(std::move(input.write_end), command.stdin_payload
                                               ? std::string_view(*command.stdin_payload)
                                               : std::string_view()),
        held_(command.output_held),
        polled_(out_, err_, input_, held_, cancel_.fd()),
        cancel_on_exit_(cancel_),
        watched_start_(watched_start(command)),
        child_(posix::spawn(command, input.read_end.get(), output.write_end.get(),
                            errors.write_end.get(),
                            watched_start_.filter != nullptr ? &watched_start_ : nullptr)) {
    // The watched child waits in its first watched call until this serves it.
    if (watched_start_.listener.valid()) {
      watcher_.emplace(std::move(watched_start_.listener), *command.outside_home, program_);
    }
    // From now on only the child holds these ends, so the readers see end of input once it (and
    // whatever it started that shares them) has closed them.
    input.read_end.close();
    output.write_end.close();
    errors.write_end.close();
    child_.watch_exit(program_);
  }

  detail::Served serve(detail::Deadline until) override {
    if (!threaded_) {
      const detail::Wait waited = polled_.serve(child_.exit_event(), until, program_);
      if (waited != detail::Wait::kOutgrown) {
        return detail::served(waited);
      }
      threaded_.emplace(out_, err_, input_, held_, cancel_.fd(), program_);
    }
    return detail::served(threaded_->serve(child_.exit_event(), until, program_));
  }

  void stop(StopHow how) noexcept override {
    child_.signal_all(how == StopHow::kKill ? SIGKILL : SIGTERM);
  }

  void cancel() noexcept override { cancel_.raise(); }

  bool wait_exited(std::chrono::steady_clock::time_point until) override {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd exit{child_.exit_event(), POLLIN, 0};
      const int ready =
          ::poll(&exit, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
      if (ready > 0) {
        return true;
      }
      if (ready < 0 && errno != EINTR) {
        throw Error::from_errno(errno, "wait for", program_);
      }
      if (ready == 0 && left.count() <= 0) {
        return false;
      }
    }
  }

  LeftRunning end_left_running() override {
    child_.wait_exited();
    return posix::end_left_running(child_.pid(), [this] { reaped_ = child_.wait(program_); });
  }

  ExitStatus wait_for_exit() override {
    cancel_.raise();
    if (!reaped_) {
      reaped_ = child_.wait(program_);
    }
    return posix::exit_status_from_wait(*reaped_);
  }

  OutsideHome outside_home_reached(std::optional<std::string>& failed) noexcept override {
    return watcher_ ? watcher_->finish(failed) : OutsideHome();
  }

  std::pair<detail::Drained, detail::Drained> take_outputs() noexcept override {
    if (threaded_) {
      threaded_->finish();
    } else {
      polled_.finish();
    }
    return {out_.finish(), err_.finish()};
  }

 private:
  // Declared in the order they are needed, and so destroyed in reverse: first the child is
  // killed and reaped (should it still be running), then the cancel event is raised, and only then
  // are the threads joined, so that none of them can wait for ever on a pipe that a stray
  // grandchild holds; the input's SIGPIPE guard ends on the thread that made it, and the
  // descriptors the threads used are closed last.
  const std::string program_;
  CancelEvent cancel_;
  StreamReader out_;
  StreamReader err_;
  InputFeed input_;
  detail::HeldOutputWatch held_;
  posix::PolledStreams polled_;
  std::optional<posix::ThreadedStreams> threaded_;
  CancelOnExit cancel_on_exit_;
  // Before the child, so that the watch outlives it: a call still waiting when the listener
  // closed would fail.
  posix::WatchedStart watched_start_;
  std::optional<posix::OutsideHomeWatcher> watcher_;
  ChildProcess child_;
  // The child's wait status once it has been reaped.
  std::optional<int> reaped_;
};

}  // namespace

namespace detail {

CommandRules command_rules() noexcept {
  return CommandRules{};
}

std::unique_ptr<ChildRun> start_child_run(const Command& command) {
  const std::string& program = command.program;
  Pipe input = posix::make_child_pipe();
  Pipe output = posix::make_child_pipe();
  Pipe errors = posix::make_child_pipe();
  // Only our own ends are made non-blocking: the child's ends are separate open files.
  set_nonblocking(input.write_end, program);
  set_nonblocking(output.read_end, program);
  set_nonblocking(errors.read_end, program);
  return std::make_unique<PosixChildRun>(command, input, output, errors);
}

}  // namespace detail

}  // namespace platform
