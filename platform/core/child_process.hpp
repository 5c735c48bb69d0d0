#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/byte_buffer.hpp"
#include "platform/core/error.hpp"

namespace platform {

class RunControl;
class LeftRunningSink;
class OutputHeldSink;
struct OutsideHomeRules;
class OutsideHomeSink;

// One change to the child's environment: set to a value, or removed (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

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

// `base` ("NAME=VALUE" entries) with `changes` applied in order: a set replaces or adds the entry,
// a removal drops it; names match as same_env_name says (on Windows, whatever their case).
// Other entries keep their order.
std::vector<std::string> apply_env_changes(std::vector<std::string> base,
                                           const std::vector<EnvChange>& changes);

// Starts `command` with all three standard streams on pipes and runs it to its end: the payload
// is written to its standard input, which is then closed (a write error, such as a child that
// exited without reading, is ignored), and standard output and standard error are captured in
// memory while it runs (a read error leaves that stream empty). The environment is read from the
// process when the child starts; the child runs in a session (POSIX) or job object and console
// (Windows) of its own, with only its three streams inherited and, on Windows, the program
// started as given (no search, no ".exe" added). Throws Error if the child cannot be started or
// waited for (a program that exists but whose interpreter does not is told apart from a missing
// one), and Error of kind kOutOfMemory, naming the stream and the bytes held, when an output
// outgrows the memory to be had; that stream is still read to its end and the child waited for.
// The run is over when the child has exited and both outputs have ended (something the child
// started may hold them open). With a time limit that is not over in time, the child and
// everything it started are asked to end, then, after RunControl::kTerminateGrace unless they
// and everything holding the output have ended, killed, and TimedOut is thrown (on POSIX: SIGTERM
// and then SIGKILL to the child's process group; on Windows, where no request to end binds a
// program, the child's job is ended at once, and the grace is left to whatever outside the job
// holds the output). With `command.control`, an interrupt of that run ends the child: Error of
// kind kInterrupted ("interrupted by SIGINT", "interrupted by Ctrl-C") is thrown once the child
// is gone. However the run ends, once the child has exited every process it started that still
// runs is ended and waited for (on Linux also those that left its session; on the portable POSIX
// build those in its process group; on Windows those in its job), and told to
// `command.left_running`. Nothing the run started is left running, open or waiting when it
// returns or throws, except, on the portable POSIX build, what left the child's process group.
CapturedOutput run_captured(Command command);

}  // namespace platform
