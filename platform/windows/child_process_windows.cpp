// The Windows side of run_captured (whose policy is in core/child_process.cpp): one
// WindowsChildRun per run, which starts the child (spawn_windows) and serves its streams
// (stream_service_windows) on the case's own thread. Windows has no request to end that binds a
// program, so asking the child to end and killing it both end its job at once; the grace after a
// time-out is left to whatever outside the job still holds the output.

#include "platform/windows/child_process_windows.hpp"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/child_process.hpp"
#include "platform/core/child_run.hpp"
#include "platform/core/command_check.hpp"
#include "platform/core/run_control.hpp"
#include "platform/windows/spawn_windows.hpp"
#include "platform/windows/stream_service_windows.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/utf16.hpp"

namespace platform {

namespace {

// The names of the exit codes that mean a program crashed or was ended from outside, as
// Windows' headers spell them. Such a code is an NTSTATUS: the exception that was not handled,
// or what the process was ended with.
struct StatusName {
  std::uint32_t code;
  std::string_view name;
};

constexpr StatusName kStatusNames[] = {
    {0x80000003, "STATUS_BREAKPOINT"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006, "STATUS_IN_PAGE_ERROR"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC000008C, "STATUS_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008E, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC0000090, "STATUS_FLOAT_INVALID_OPERATION"},
    {0xC0000091, "STATUS_FLOAT_OVERFLOW"},
    {0xC0000094, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095, "STATUS_INTEGER_OVERFLOW"},
    {0xC0000096, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    // What __fastfail ends a process with, for a failed security check or a C++ runtime that
    // gives up (the Microsoft runtime's abort() exits with 3 instead).
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN, fail-fast"},
};

// Codes from here up have the NTSTATUS severity "warning" or "error": no program exits with
// one on purpose, so they are read as the system ending it.
constexpr std::int64_t kFirstStatusCode = 0x80000000;
constexpr std::int64_t kLastExitCode = 0xFFFFFFFF;

// "0xC0000005": eight upper-case hexadecimal digits, as Windows' documentation writes them.
std::string hex_code(std::uint32_t code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    text += kHex[(code >> shift) & 0xF];
  }
  return text;
}

}  // namespace

std::string ExitStatus::describe() const {
  std::string text = "exit status: " + std::to_string(code);
  if (code >= kFirstStatusCode && code <= kLastExitCode) {
    const auto status = static_cast<std::uint32_t>(code);
    text += " (";
    text += hex_code(status);
    for (const StatusName& known : kStatusNames) {
      if (known.code == status) {
        text += ", ";
        text += known.name;
      }
    }
    text += ')';
  }
  return text;
}

namespace windows {

ExitStatus exit_status_from_code(DWORD code) noexcept {
  ExitStatus status;
  status.code = code;
  status.kind =
      status.code >= kFirstStatusCode ? ExitStatus::Kind::kTerminated : ExitStatus::Kind::kExited;
  return status;
}

}  // namespace windows

namespace {

using windows::ChildPipe;
using windows::InputFeed;
using windows::RunStreams;
using windows::UniqueHandle;

class WindowsChildRun final : public detail::ChildRun {
 public:
  // `input`, `output` and `errors` are the pipes for the child's streams; the child's ends are
  // closed here once it holds them.
  WindowsChildRun(const Command& command, ChildPipe& input, ChildPipe& output, ChildPipe& errors)
      : program_(command.program),
        stop_(windows::make_event(program_)),
        input_(
            std::move(input.ours),
            command.stdin_payload ? std::string_view(*command.stdin_payload) : std::string_view(),
            program_),
        streams_(std::move(output.ours), std::move(errors.ours), input_, stop_.get(), program_,
                 command.output_held),
        child_(
            windows::spawn(command, input.theirs.get(), output.theirs.get(), errors.theirs.get())) {
    // From now on only the child holds these ends, so the reads end once it (and whatever it
    // started that shares them) has closed them.
    input.theirs.close();
    output.theirs.close();
    errors.theirs.close();
  }

  detail::Served serve(detail::Deadline until) override {
    return detail::served(streams_.serve(child_.process(), until, program_));
  }

  // Windows has no request to end that a program must heed: both ways end the job at once.
  // What it wrote before is still in the pipes, unless something outside the job keeps them
  // open, which the grace after a time-out bounds.
  void stop(StopHow) noexcept override { child_.kill(); }

  void cancel() noexcept override { static_cast<void>(::SetEvent(stop_.get())); }

  LeftRunning end_left_running() override {
    LeftRunning ended;
    ended.count = child_.end_job_rest(program_);
    return ended;
  }

  bool wait_exited(std::chrono::steady_clock::time_point until) override {
    return child_.wait_exited(until, program_);
  }

  // Once it is gone, all it wrote is in the pipes.
  ExitStatus wait_for_exit() override {
    return windows::exit_status_from_code(child_.wait(program_));
  }

  std::pair<detail::Drained, detail::Drained> take_outputs() noexcept override {
    streams_.finish();
    return {streams_.out().finish(), streams_.err().finish()};
  }

 private:
  // Destroyed in reverse: the child and its job are ended first (should they still run), and
  // only then are the reads and the write cancelled.
  const std::string program_;
  const UniqueHandle stop_;
  InputFeed input_;
  RunStreams streams_;
  windows::ChildProcess child_;
};

}  // namespace

namespace detail {

CommandRules command_rules() noexcept {
  return CommandRules{.utf8_only = true,
                      .shown = windows::printable_utf8,
                      .refuse_program = windows::refuse_batch_file};
}

std::unique_ptr<ChildRun> start_child_run(const Command& command) {
  const std::string& program = command.program;
  using windows::Direction;
  windows::ChildPipe input = windows::make_child_pipe(Direction::kToChild, program);
  windows::ChildPipe output = windows::make_child_pipe(Direction::kFromChild, program);
  windows::ChildPipe errors = windows::make_child_pipe(Direction::kFromChild, program);
  return std::make_unique<WindowsChildRun>(command, input, output, errors);
}

}  // namespace detail

}  // namespace platform
