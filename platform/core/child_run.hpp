#pragma once

// The one-step operations with which a system's backend runs a child for run_captured, which
// holds the policy of a run in core/child_process.cpp. Internal to run_captured and the
// backends; each backend defines the functions below and one ChildRun.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/core/child_process.hpp"
#include "platform/core/command_check.hpp"
#include "platform/core/output_capture.hpp"
#include "platform/core/outside_home.hpp"
#include "platform/core/run_control.hpp"

namespace platform::detail {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Why ChildRun::serve returned.
enum class Served {
  // The child has exited and both of its outputs have ended.
  kOver,
  // cancel() was called.
  kCancelled,
  // The deadline passed first.
  kExpired,
};

// Why a backend's service of the streams returned. kOutgrown: an output became too large for the
// way it was served, which the backend changes before it serves on (a POSIX poll loop hands the
// streams to threads); serve() never returns it.
enum class Wait { kReady, kStopped, kExpired, kOutgrown };

// What serve() says for a service that ended with `waited` (kOutgrown only once it is over).
constexpr Served served(Wait waited) noexcept {
  switch (waited) {
    case Wait::kReady:
    case Wait::kOutgrown:
      break;
    case Wait::kStopped:
      return Served::kCancelled;
    case Wait::kExpired:
      return Served::kExpired;
  }
  return Served::kOver;
}

// Once killed, a process ends as soon as the system has taken it down; this long without that
// means something outside our reach holds it (a device that does not answer, a debugger), which
// is said rather than waited on for ever.
inline constexpr std::chrono::seconds kEndAfterKill{60};

// One started child with its three standard streams on pipes, until its outputs are taken.
class ChildRun {
 public:
  ChildRun() = default;
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  // Should the child not have been waited for, kills it and everything it started; lets go of
  // every thread, pipe and handle. Never throws.
  virtual ~ChildRun() = default;

  // Feeds the input and reads the outputs until the child has exited and both outputs have
  // ended (whatever it started may hold them open), cancel() is called or `until` passes.
  // Throws Error.
  virtual Served serve(Deadline until) = 0;

  // Asks (kAskToEnd) or makes (kKill) the child and everything it started end. Thread-safe,
  // never blocks, and stopping what is gone is no error; only until wait_for_exit().
  virtual void stop(StopHow how) noexcept = 0;

  // Makes serve() return kCancelled, now or on its next call. Thread-safe, never blocks.
  virtual void cancel() noexcept = 0;

  // Once the child was stopped with kKill: waits until it has exited or `until` passes, and
  // says whether it has. Throws Error.
  virtual bool wait_exited(std::chrono::steady_clock::time_point until) = 0;

  // Once serve() returned kOver or the child was stopped with kKill and has exited, and before
  // wait_for_exit(): waits for the child to exit, ends every process it started that still runs,
  // waits until they are gone, and says what was ended. Throws Error.
  virtual LeftRunning end_left_running() = 0;

  // After end_left_running(), when no process of the run is left: what the child and what it
  // started reached outside the home of a watched run, which is then over; empty for a run
  // not watched. Sets `failed` to why the watch stopped before the run was over, when it did.
  virtual OutsideHome outside_home_reached(std::optional<std::string>& failed) noexcept {
    static_cast<void>(failed);
    return {};
  }

  // Once the child has exited or been stopped: waits for it to be gone and returns how it
  // ended. Throws Error.
  virtual ExitStatus wait_for_exit() = 0;

  // After wait_for_exit(): what each output brought (standard output first), including what
  // had arrived and not yet been read, without waiting for more.
  virtual std::pair<Drained, Drained> take_outputs() noexcept = 0;
};

// What this system can hand on to a child as given; defined by the backend.
CommandRules command_rules() noexcept;

// Starts `command`, checked by command_rules(), with its standard streams on pipes; the
// environment is read from the process now. Throws Error.
std::unique_ptr<ChildRun> start_child_run(const Command& command);

}  // namespace platform::detail
