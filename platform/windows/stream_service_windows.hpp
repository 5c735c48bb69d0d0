#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/capture_outcome.hpp"
#include "platform/core/child_run.hpp"
#include "platform/core/output_capture.hpp"
#include "platform/windows/unique_handle.hpp"

namespace platform::windows {

// A manual-reset event, unset. Throws Error naming `program`.
UniqueHandle make_event(const std::string& program);

// One of the child's standard streams: our end, overlapped so that one thread can serve all
// three with a time limit and a stop, and the child's end, ordinary (a child may expect
// synchronous handles) and inheritable.
struct ChildPipe {
  UniqueHandle ours;
  UniqueHandle theirs;
};

enum class Direction { kToChild, kFromChild };

// A pipe for one of `program`'s streams that no one else can have opened, holding what one read
// takes at most. Throws Error.
ChildPipe make_child_pipe(Direction direction, const std::string& program);

// The child's standard input: the payload, written while the child runs. Any failure just ends
// the writing: a child is free to exit without reading its input. `payload` must outlive it.
class InputFeed {
 public:
  // Closes the pipe at once for an empty payload. Throws Error.
  InputFeed(UniqueHandle pipe, std::string_view payload, const std::string& program);
  InputFeed(const InputFeed&) = delete;
  InputFeed& operator=(const InputFeed&) = delete;
  ~InputFeed() { stop(); }

  // Until the payload is written or the writing has ended.
  bool open() const noexcept { return pipe_.valid(); }
  // A write is under way; event() is set when it is over.
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return event_.get(); }

  // Writes on: starts a write, or takes the one that is over and starts the next.
  void serve() noexcept;

  // Gives up the rest; the pipe is closed once no write of ours uses the payload any more.
  void stop() noexcept;

 private:
  UniqueHandle pipe_;
  std::string_view rest_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// One output of the child, read with one overlapped read at a time into an OutputCapture, which
// keeps a read error or memory running out as it says. Stays where it was made while a read is
// under way, which writes into it.
class StreamReader {
 public:
  // Throws Error.
  StreamReader(UniqueHandle pipe, const std::string& program);
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { cancel(); }

  // Until the stream has ended or failed.
  bool open() const noexcept { return pipe_.valid(); }
  // A read is under way; event() is set when it is over.
  bool pending() const noexcept { return pending_; }
  HANDLE event() const noexcept { return event_.get(); }

  // Takes the read that is over, if any, and starts reads until one has to wait, the stream
  // ends, or `budget` reads have come back at once; false in that last case, when more is
  // waiting to be read.
  bool serve(int budget) noexcept;

  // Stops reading once what has already arrived is taken, and at most what a full pipe holds.
  void take_arrived() noexcept;

  // What was read; the reader is spent.
  detail::Drained finish() noexcept;

 private:
  bool start_read() noexcept;
  bool take_result(bool wait) noexcept;
  void end(DWORD error) noexcept;
  void cancel() noexcept;

  UniqueHandle pipe_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  detail::OutputCapture capture_;
};

// The run's three streams and the child's exit, served by the case's own thread with overlapped
// I/O and one wait for all of them.
class RunStreams {
 public:
  // Throws Error.
  // `output_held` is told when the child's output is held after its exit; may be null.
  RunStreams(UniqueHandle out, UniqueHandle err, InputFeed& input, HANDLE stop,
             const std::string& program, OutputHeldSink* output_held)
      : out_(std::move(out), program),
        err_(std::move(err), program),
        input_(input),
        stop_(stop),
        held_(output_held) {}
  RunStreams(const RunStreams&) = delete;
  RunStreams& operator=(const RunStreams&) = delete;

  // Waits until the child (`process`) has exited and both of its outputs have ended (whatever it
  // started may hold them open), `stop` is set or `deadline` passes; never kOutgrown. Throws
  // Error.
  detail::Wait serve(HANDLE process, detail::Deadline deadline, const std::string& program);

  // Once the run is over or stopped: what has already arrived is taken, and no I/O is left
  // under way.
  void finish() noexcept;

  StreamReader& out() noexcept { return out_; }
  StreamReader& err() noexcept { return err_; }

 private:
  StreamReader out_;
  StreamReader err_;
  InputFeed& input_;
  HANDLE stop_;
  detail::HeldOutputWatch held_;
};

}  // namespace platform::windows
