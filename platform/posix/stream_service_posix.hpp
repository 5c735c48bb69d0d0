#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/capture_outcome.hpp"
#include "platform/core/child_run.hpp"
#include "platform/core/output_capture.hpp"
#include "platform/posix/file_descriptor.hpp"
#include "platform/posix/signals.hpp"
#include "platform/posix/thread.hpp"
#include "platform/posix/wake_event.hpp"

namespace platform::posix {

// Why serving a child's streams returned. kOutgrown: an output became too large for one poll
// loop to serve beside the others (only PolledStreams says so).
using detail::Wait;

// Cancels the serving of one child's streams. Once raised, stays raised: wakes every thread that
// serves the child, however many times they look.
class CancelEvent {
 public:
  explicit CancelEvent(const std::string& program) : event_("create a stop event for", program) {}

  // Fails only for a broken descriptor, which the event never has.
  void raise() noexcept { static_cast<void>(event_.raise()); }
  int fd() const noexcept { return event_.fd(); }

 private:
  WakeEvent event_;
};

// One output of the child, read from its non-blocking pipe by whoever serves the streams. A
// read error, or memory running out, is kept as OutputCapture says.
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
  // reads it, from a larger pipe. A stream whose bytes are thrown away counts too, since only a
  // thread drains it at speed.
  bool large() const noexcept;

  // One read; at end of input or on failure the pipe is closed.
  Read read_once() noexcept;

  // Takes what has already arrived, without waiting for more, and at most what a full pipe
  // holds: a writer that escaped the process group and writes without pause must not keep a
  // stopped run going.
  void read_arrived() noexcept;

  // Reads up to end of input, or up to `stop` (then with what had arrived by that moment).
  void drain(int stop) noexcept;

  // What was read; the reader is spent.
  detail::Drained finish() noexcept;

 private:
  FileDescriptor fd_;
  detail::OutputCapture capture_;
};

// The child's input: written by whoever serves the streams, between reads, or by a thread of its
// own. Any failure just ends the writing: a child is free to exit without reading its input.
class InputFeed {
 public:
  // Writes what the pipe takes at once: we still hold its other end, so no write can meet a
  // reader that has gone, and mostly the whole payload fits before the child starts, which then
  // finds its input complete. Closes the pipe once all is written (at once, for no payload).
  InputFeed(FileDescriptor fd, std::string_view payload) noexcept;
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;
  ~InputFeed() = default;

  // Until the payload is written or the writing has ended.
  bool pending() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }

  // Once the child runs: writes what the pipe takes now, closing it once all is written or the
  // writing fails.
  void write_some() noexcept;

  // Hands the rest to a thread that feeds it on its own until done or `stop`. Throws Error.
  Thread hand_off(int stop, const std::string& program);

 private:
  void write_available() noexcept;

  FileDescriptor fd_;
  std::string_view rest_;
  // Blocks SIGPIPE on the serving thread from the first write that can meet a gone reader.
  std::optional<SigpipeGuard> guard_;
};

// The three streams and the child's exit served by one poll loop on the calling thread, which is
// all a run with small outputs needs: no thread to start, no large pipes.
class PolledStreams {
 public:
  PolledStreams(StreamReader& out, StreamReader& err, InputFeed& input,
                detail::HeldOutputWatch& held, int stop) noexcept
      : out_(out), err_(err), input_(input), held_(held), stop_(stop) {}

  // Waits until the child (whose exit makes `exit_event` readable) has exited and both outputs
  // have ended, `stop` is raised, `deadline` passes, or an output has grown large. Throws Error.
  Wait serve(int exit_event, detail::Deadline deadline, const std::string& program);

  // Once the run is over: takes what has already arrived.
  void finish() noexcept;

 private:
  StreamReader& out_;
  StreamReader& err_;
  InputFeed& input_;
  detail::HeldOutputWatch& held_;
  const int stop_;
};

// The streams still open once an output has grown large, each with a thread of its own (two
// threads copy a flood faster than one loop) reading from an enlarged pipe; the calling thread
// only waits. The owner raises `stop` before this is destroyed, so that the joins never wait on
// a pipe that something outside our control holds open.
class ThreadedStreams {
 public:
  // Starts the threads. Throws Error.
  ThreadedStreams(StreamReader& out, StreamReader& err, InputFeed& input,
                  detail::HeldOutputWatch& held, int stop, const std::string& program);
  ThreadedStreams(const ThreadedStreams&) = delete;
  ThreadedStreams& operator=(const ThreadedStreams&) = delete;
  ~ThreadedStreams() = default;

  // As PolledStreams::serve, never kOutgrown. Throws Error.
  Wait serve(int exit_event, detail::Deadline deadline, const std::string& program);

  // Once the run is over and `stop` raised: joins the threads.
  void finish() noexcept;

 private:
  detail::HeldOutputWatch& held_;
  const int stop_;
  // Raised once by each reading thread as it ends.
  WakeEvent readers_ended_;
  std::uint64_t ended_ = 0;
  std::uint64_t readers_ = 0;
  // Declared last, so that they are joined before anything they use goes.
  Thread writer_;
  Thread out_reader_;
  Thread err_reader_;
};

}  // namespace platform::posix
