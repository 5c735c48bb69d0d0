#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/byte_buffer.hpp"
#include "platform/core/env_changes.hpp"
#include "platform/core/error.hpp"

namespace platform {

class RunControl;
class LeftRunningSink;
class OutputHeldSink;
struct OutsideHomeRules;
class OutsideHomeSink;

// What to start and what to feed it. A plain aggregate: fill in what differs from the defaults.
// The child inherits the working directory and the environment of the process at the moment it
// starts, with `env` applied.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // At most one entry per name; set_env/remove_env keep it that way.
  std::vector<EnvChange> env;
  // Bytes for standard input; without them the child gets end of input at once.
  std::optional<std::string> stdin_payload;
  // How long the child, and everything holding its output open, may take; none by default.
  std::optional<std::chrono::milliseconds> time_limit;
  // The program is a launcher that starts the one meant (given among its arguments), as the
  // one BUILD_TARGET_RUNNER names: a start that the system refuses as not of its format blames
  // the launcher, not the program meant.
  bool program_is_launcher = false;
  // The run that this child belongs to, or null: while the child lives it is registered there,
  // so that an interrupt of the run ends it (run_captured then throws Error of kind
  // kInterrupted). Must outlive the call.
  RunControl* control = nullptr;
  // Told, once the child has exited, what the run ended that the child had left running;
  // null for no one. Must outlive the call.
  LeftRunningSink* left_running = nullptr;
  // Told, once, when the child has exited while a process it started still holds its output
  // open, so that whoever waits for the run can say what it waits for; null for no one. Must
  // outlive the call.
  OutputHeldSink* output_held = nullptr;
  // With both set, what the child and every process it starts reach outside the rules' home is
  // watched, and told to `outside_home_sink` once the run is over; with either null nothing is
  // watched. Both must outlive the call.
  const OutsideHomeRules* outside_home = nullptr;
  OutsideHomeSink* outside_home_sink = nullptr;

  // Sets `name` to `value` for the child, replacing any earlier change of `name`.
  Command& set_env(std::string name, std::string value);
  // Removes `name` from the child's environment, replacing any earlier change of `name`.
  Command& remove_env(std::string name);
};

// How a child ended, as the operating system reports it.
struct ExitStatus {
  // kExited: the child ended itself with an exit code. kTerminated: the system ended it (on
  // POSIX, by a signal; on Windows, with an exit code from 0x80000000 up, an NTSTATUS warning or
  // error such as an exception that nothing handled, which no program exits with on purpose).
  enum class Kind { kExited, kTerminated };
  Kind kind = Kind::kExited;
  // The exit code (wide enough for any system's: on Windows the 32-bit code as an unsigned
  // number), or what ended it (on POSIX, the signal's number).
  std::int64_t code = 0;
  // The system kept a core dump of the child.
  bool core_dumped = false;

  // Exited with code 0.
  bool success() const noexcept { return kind == Kind::kExited && code == 0; }

  // Diagnostic form, in the system's own terms; defined by the backend. On POSIX: "exit
  // status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" where so. On Windows: "exit
  // status: 1", and from 0x80000000 up also in hexadecimal with the name of a known crash code:
  // "exit status: 3221225477 (0xC0000005, STATUS_ACCESS_VIOLATION)".
  std::string describe() const;
};

// The processes that a child had started and left running after it exited, which its run then
// ended.
struct LeftRunning {
  // How many were ended; where the system cannot count them, 0 with `uncounted` set.
  std::size_t count = 0;
  // Something was ended that the system could not count (the portable POSIX build, which ends
  // the child's process group as a whole).
  bool uncounted = false;
  // The command line of each one ended whose command could be read, its words separated by
  // spaces, in the order they were found.
  std::vector<std::string> commands;

  // Whether anything was ended.
  bool any() const noexcept { return count != 0 || uncounted; }
};

// Where a run tells what it ended that its child had left running.
class LeftRunningSink {
 public:
  // Said once per run that ended something, before the run returns or throws. Never throws.
  virtual void note_left_running(const LeftRunning& ended) noexcept = 0;

 protected:
  virtual ~LeftRunningSink() = default;
};

// Where a run tells that its child has exited while a process the child started still holds
// the child's output open (kOutputHeldAfterExit after the exit), which the run then waits for.
class OutputHeldSink {
 public:
  // Said at most once per run, from the thread that runs it. Never throws.
  virtual void note_output_held() noexcept = 0;

 protected:
  virtual ~OutputHeldSink() = default;
};

// Everything a finished child wrote, and how it ended.
struct CapturedOutput {
  ExitStatus status;
  // What the run ended that the child had left running.
  LeftRunning left_running;
  ByteBuffer out;
  ByteBuffer err;
  // How many leading bytes of `out` and `err` are well-formed UTF-8, as checked piece by piece
  // while they arrived (and were still in cache); decoding can start from there.
  std::size_t out_valid_utf8 = 0;
  std::size_t err_valid_utf8 = 0;
};

// Thrown by run_captured when the time limit ran out: an Error of kind kTimedOut whose reason
// names the limit ("timed out after 2s"), carrying what the child wrote until then. Copies
// share the captured bytes.
class TimedOut : public Error {
 public:
  TimedOut(const std::string& program, std::chrono::milliseconds limit, ByteBuffer out,
           ByteBuffer err);

  std::chrono::milliseconds limit() const noexcept { return limit_; }
  const ByteBuffer& out() const noexcept { return partial_->out; }
  const ByteBuffer& err() const noexcept { return partial_->err; }

 private:
  struct Partial {
    ByteBuffer out;
    ByteBuffer err;
  };
  std::chrono::milliseconds limit_;
  std::shared_ptr<const Partial> partial_;
};

// Runs `command` to its end with its standard streams on pipes (the payload fed to its input,
// both outputs captured whole) and returns how it ended and what it wrote; whatever it left
// running is ended, and told to `command.left_running`, before this returns or throws. Throws
// Error when it cannot be started or waited for, TimedOut past `command.time_limit`, and Error of
// kind kInterrupted or kOutOfMemory as their names say. How each system runs it, stops it and
// cleans up after it: docs/systems.md.
CapturedOutput run_captured(Command command);

}  // namespace platform
