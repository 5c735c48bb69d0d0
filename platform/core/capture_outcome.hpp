#pragma once

// The verdict of a run once its child has ended and its outputs are drained, and the watch for an
// output held open after the child's exit that each backend's serving loop keeps. Internal to
// run_captured and the backends.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/core/byte_buffer.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/error.hpp"
#include "platform/core/output_capture.hpp"
#include "platform/core/run_control.hpp"

namespace platform::detail {

// How long a tool's output may stay open after the tool has exited before the run is told that
// a process the tool started holds it (Command::output_held): any sooner, and
// output still on its way through the pipe would pass for a holder.
inline constexpr std::chrono::seconds kOutputHeldAfterExit{1};

// Tells `sink` (the command's output_held), once, that a child's output is still open
// kOutputHeldAfterExit after the child exited: a process the child started holds it.
class HeldOutputWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `sink` may be null: nobody is told.
  explicit HeldOutputWatch(OutputHeldSink* sink) noexcept : sink_(sink) {}

  // The child has exited; only the first call counts.
  void child_exited() noexcept {
    if (!exited_) {
      exited_ = true;
      exited_at_ = Clock::now();
    }
  }

  // Whether child_exited() was called.
  bool exited() const noexcept { return exited_; }

  // With the output still open (`output_open`), tells the sink once its time has come. Returns
  // when to look again; nullopt when there is nothing more to look for.
  std::optional<Clock::time_point> check(bool output_open) noexcept {
    if (!exited_ || told_ || !output_open) {
      return std::nullopt;
    }
    const Clock::time_point held_at = exited_at_ + kOutputHeldAfterExit;
    if (Clock::now() < held_at) {
      return held_at;
    }
    told_ = true;
    if (sink_ != nullptr) {
      sink_->note_output_held();
    }
    return std::nullopt;
  }

 private:
  OutputHeldSink* sink_;
  bool exited_ = false;
  Clock::time_point exited_at_;
  bool told_ = false;
};

// The error of a run of `program` that the run's interrupt (`control` is interrupted) ended.
Error run_interrupted(const RunControl& control, const std::string& program);

// The outcome of a finished run of `program`, in this order: Error kInterrupted when `control`
// (or null) was interrupted, Error kOutOfMemory for a stream that outgrew memory, TimedOut when
// `expired_limit` is set (the time limit that ran out), else the captured output.
CapturedOutput run_outcome(const std::string& program, const RunControl* control, ExitStatus status,
                           Drained out, Drained err,
                           std::optional<std::chrono::milliseconds> expired_limit);

}  // namespace platform::detail
