// Serving a child's standard streams: a poll loop on the case's own thread while the outputs are
// small, threads of their own once one grows large.

#include "platform/posix/stream_service_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/core/error.hpp"

namespace platform::posix {
namespace {

// Past what a pipe holds, an output is served by a thread of its own.
constexpr std::size_t kLargeStream = detail::OutputCapture::kLargestRead;

// A chatty child fills a default pipe in a moment and then waits for us at every 64 KiB; a
// larger pipe lets it write on while we copy, and lets each of our reads take more at once.
constexpr std::size_t kLargePipe = detail::OutputCapture::kLargestRead;

// Milliseconds until `deadline` for poll (-1 without one), at most a minute at once; nullopt
// once it has passed.
std::optional<int> poll_timeout(detail::Deadline deadline) {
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

// The count that poll takes for `size` descriptors: nfds_t is an unsigned long on Linux and an
// unsigned int on macOS, so the conversion that one needs would be a useless cast on the other.
template <typename Count = nfds_t>
Count poll_count(std::size_t size) noexcept {
  if constexpr (std::is_same_v<Count, std::size_t>) {
    return size;
  } else {
    return static_cast<Count>(size);
  }
}

// Polls `fds` until one of them has events or `wake` passes (no limit without one; one look
// without waiting once it has passed). A signal that interrupts the wait starts it again for
// what is left of it, so that no caller takes an interruption for events or for a timeout.
// Returns poll's count, or -1 with errno when poll fails.
int poll_until(std::span<pollfd> fds, detail::Deadline wake) noexcept {
  for (;;) {
    const int ready = ::poll(fds.data(), poll_count(fds.size()), poll_timeout(wake).value_or(0));
    if (ready >= 0 || errno != EINTR) {
      return ready;
    }
  }
}

// As poll_until, for the thread that serves the run of `program`, where a failed poll throws
// Error.
void poll_serving(std::span<pollfd> fds, detail::Deadline wake, const std::string& program) {
  if (poll_until(fds, wake) < 0) {
    throw Error::from_errno(errno, "wait for", program);
  }
}

// Waits until `fd` has `events` or `stop` is raised. False when stopped, or when polling
// fails, which leaves the caller nothing to wait on either.
bool wait_ready(int fd, short events, int stop) noexcept {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int ready = poll_until(fds, std::nullopt);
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
  const int ready = poll_until(std::span(&fd, 1), std::chrono::steady_clock::now());
  // A poll that fails cannot say; reading on is what the caller did before it asked.
  return ready > 0 && (fd.revents & POLLIN) != 0;
}

// Writes the payload on a thread of its own and closes the pipe (non-blocking, so that `stop`
// can end the wait for a child that never reads).
void feed(FileDescriptor fd, std::string_view payload, int stop) noexcept {
  SigpipeGuard guard;
  if (!guard.active()) {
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
      if (errno == EPIPE) {
        guard.write_broke();
      }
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

template <typename Body>
Thread start_thread(const std::string& program, Body body) {
  return Thread(std::move(body), "start a thread for", program);
}

// A deadline seen this long after it passed was not watched meanwhile: the suite was stopped
// (Ctrl-Z, SIGSTOP) or starved, with its threads, while the child may have run on and ended. The
// run then gets kSettle more, once, for its threads to take in what came meanwhile (the exit, the
// end of the output), before the limit is judged. A child still running by then still fails.
constexpr std::chrono::milliseconds kLate{100};
constexpr std::chrono::seconds kSettle{1};

// Moves `deadline` kSettle from now when it passed unwatched, once; false when it did not.
bool settle_if_late(detail::Deadline& deadline, bool& settled) {
  const auto now = std::chrono::steady_clock::now();
  if (settled || !deadline || now - *deadline < kLate) {
    return false;
  }
  settled = true;
  deadline = now + kSettle;
  return true;
}

// Waits until `fd` is readable, `stop` is raised or `deadline` passes; past the deadline, looks
// once more without waiting, so that what came while the suite was stopped is still seen.
Wait wait_until(int fd, int stop, detail::Deadline deadline, const std::string& program) {
  for (;;) {
    const bool last_look = !poll_timeout(deadline);
    pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
    poll_serving(fds, deadline, program);
    if ((fds[0].revents & POLLIN) != 0) {
      return Wait::kStopped;
    }
    if (fds[1].revents != 0) {
      return Wait::kReady;
    }
    if (last_look) {
      return Wait::kExpired;
    }
  }
}

}  // namespace

bool StreamReader::large() const noexcept {
  return capture_.discarding() || capture_.size() >= kLargeStream;
}

StreamReader::Read StreamReader::read_once() noexcept {
  const std::span<char> room = capture_.room();
  ssize_t got = 0;
  do {
    got = ::read(fd_.get(), room.data(), room.size());
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    capture_.commit(static_cast<std::size_t>(got));
    return Read::kGot;
  }
  if (got < 0 && errno == EAGAIN) {
    return Read::kWouldBlock;
  }
  if (got < 0) {
    capture_.fail();
  }
  fd_.close();
  return Read::kEnded;
}

// A pipe holds at most kLargePipe bytes and every read takes at least kFirstRead of what is
// there, so these reads take all that the pipe held when called.
void StreamReader::read_arrived() noexcept {
  for (std::size_t reads = 0; reads <= kLargePipe / detail::OutputCapture::kFirstRead && open();
       ++reads) {
    if (read_once() != Read::kGot) {
      return;
    }
  }
}

// A writer faster than this reader never lets a read come back empty, so `stop` is also looked
// at every so many reads.
void StreamReader::drain(int stop) noexcept {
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

detail::Drained StreamReader::finish() noexcept {
  fd_.close();
  return capture_.finish();
}

InputFeed::InputFeed(FileDescriptor fd, std::string_view payload) noexcept
    : fd_(std::move(fd)), rest_(payload) {
  write_available();
}

void InputFeed::write_some() noexcept {
  if (!guard_) {
    guard_.emplace();
  }
  if (!guard_->active()) {
    fd_.close();
    return;
  }
  write_available();
}

void InputFeed::write_available() noexcept {
  while (!rest_.empty()) {
    const ssize_t written = ::write(fd_.get(), rest_.data(), rest_.size());
    if (written >= 0) {
      rest_.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      if (errno == EPIPE && guard_) {
        guard_->write_broke();
      }
      break;
    }
  }
  fd_.close();
}

Thread InputFeed::hand_off(int stop, const std::string& program) {
  Thread writer = start_thread(program, [fd = std::move(fd_), rest = rest_, stop]() mutable {
    feed(std::move(fd), rest, stop);
  });
  rest_ = {};
  return writer;
}

Wait PolledStreams::serve(int exit_event, detail::Deadline deadline, const std::string& program) {
  using Clock = std::chrono::steady_clock;
  bool settled = false;
  for (;;) {
    if (out_.large() || err_.large()) {
      return Wait::kOutgrown;
    }
    if (held_.exited() && !out_.open() && !err_.open()) {
      return Wait::kReady;
    }
    const bool last_look = !poll_timeout(deadline);
    if (last_look && settle_if_late(deadline, settled)) {
      continue;
    }
    // Past the deadline, one look without waiting at what has already happened: the exit and
    // the end of the output may have come just before it.
    detail::Deadline wake = deadline;
    if (last_look) {
      wake = Clock::now();
    } else if (const std::optional<Clock::time_point> held_at =
                   held_.check(out_.open() || err_.open())) {
      wake = wake ? std::min(*wake, *held_at) : *held_at;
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
    const int exit_at = watch(!held_.exited(), exit_event, POLLIN);
    const int out_at = watch(out_.open(), out_.fd(), POLLIN);
    const int err_at = watch(err_.open(), err_.fd(), POLLIN);
    const int input_at = watch(input_.pending(), input_.fd(), POLLOUT);
    poll_serving(std::span(fds, count), wake, program);
    if ((fds[0].revents & POLLIN) != 0) {
      return Wait::kStopped;
    }
    auto has_events = [&fds](int at) { return at >= 0 && fds[at].revents != 0; };
    if (has_events(exit_at)) {
      held_.child_exited();
    }
    if (has_events(out_at)) {
      static_cast<void>(out_.read_once());
    }
    if (has_events(err_at)) {
      static_cast<void>(err_.read_once());
    }
    if (has_events(input_at)) {
      input_.write_some();
    }
    if (last_look) {
      if (held_.exited()) {
        // Whatever the pipes hold now, up to their end if it has come.
        out_.read_arrived();
        err_.read_arrived();
      }
      return held_.exited() && !out_.open() && !err_.open() ? Wait::kReady : Wait::kExpired;
    }
  }
}

void PolledStreams::finish() noexcept {
  out_.read_arrived();
  err_.read_arrived();
}

ThreadedStreams::ThreadedStreams(StreamReader& out, StreamReader& err, InputFeed& input,
                                 detail::HeldOutputWatch& held, int stop,
                                 const std::string& program)
    : held_(held), stop_(stop), readers_ended_("create an end event for", program) {
  if (input.pending()) {
    writer_ = input.hand_off(stop_, program);
  }
  auto reader = [this](StreamReader& stream) {
    return [this, &stream] {
      stream.drain(stop_);
      // Fails only for a broken descriptor, which the event never has.
      static_cast<void>(readers_ended_.raise());
    };
  };
  if (out.open()) {
    enlarge_pipe(out.fd());
    out_reader_ = start_thread(program, reader(out));
    ++readers_;
  }
  if (err.open()) {
    enlarge_pipe(err.fd());
    err_reader_ = start_thread(program, reader(err));
    ++readers_;
  }
}

Wait ThreadedStreams::serve(int exit_event, detail::Deadline deadline, const std::string& program) {
  using Clock = std::chrono::steady_clock;
  bool settled = false;
  Wait waited = Wait::kExpired;
  do {
    waited = wait_until(exit_event, stop_, deadline, program);
  } while (waited == Wait::kExpired && settle_if_late(deadline, settled));
  if (waited == Wait::kReady) {
    held_.child_exited();
  }
  for (;;) {
    ended_ += readers_ended_.take();
    if (waited != Wait::kReady || ended_ >= readers_) {
      return waited;
    }
    // A reader that has not ended still has its stream open.
    const std::optional<Clock::time_point> held_at = held_.check(true);
    const bool check_first = held_at && (!deadline || *held_at < *deadline);
    waited = wait_until(readers_ended_.fd(), stop_, check_first ? held_at : deadline, program);
    if (waited == Wait::kExpired && (check_first || settle_if_late(deadline, settled))) {
      waited = Wait::kReady;
    }
  }
}

void ThreadedStreams::finish() noexcept {
  writer_.join();
  out_reader_.join();
  err_reader_.join();
}

}  // namespace platform::posix
