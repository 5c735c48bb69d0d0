/*
 * Turns the end of a captured run into a single result: the captured output, or one exception. The
 * checks run in a fixed order, interruption, then lost output, then time-out, and the first that
 * applies hides the rest.
 */
#include "platform/core/capture_outcome.hpp"

#include <string_view>
#include <utility>

namespace platform::detail {
namespace {

// A stream that outgrew the memory we could have.
Error out_of_memory(std::string_view stream, const std::string& program, std::size_t held) {
  // Ends in "of", as in "capture standard output of", because the program is passed separately.
  std::string operation = "capture ";
  operation += stream;
  operation += " of";
  return Error(ErrorKind::kOutOfMemory, std::move(operation), program,
               "no memory left after holding " + std::to_string(held) +
                   " bytes (the rest was read and discarded)");
}

}  // namespace

// Call only once `control` reports an interruption, since the message names its cause.
Error run_interrupted(const RunControl& control, const std::string& program) {
  return Error(ErrorKind::kInterrupted, "run", program,
               "interrupted by " + control.interrupt_cause().name());
}

CapturedOutput run_outcome(const std::string& program, const RunControl* control, ExitStatus status,
                           Drained out, Drained err,
                           std::optional<std::chrono::milliseconds> expired_limit) {
  // A null control means that the run cannot be reported as interrupted.
  if (control != nullptr && control->interrupted()) {
    throw run_interrupted(*control, program);
  }
  // Before a time-out: what it would show of the output would be missing the stream given up.
  if (out.out_of_memory_after) {
    // Tests presence, not the count, so a stream given up after 0 bytes still counts.
    throw out_of_memory("standard output", program, *out.out_of_memory_after);
  }
  if (err.out_of_memory_after) {
    throw out_of_memory("standard error", program, *err.out_of_memory_after);
  }
  if (expired_limit) {
    throw TimedOut(program, *expired_limit, std::move(out.bytes), std::move(err.bytes));
  }
  CapturedOutput captured;
  // A failing exit status is returned, not thrown.
  captured.status = status;
  captured.out = std::move(out.bytes);
  captured.out_valid_utf8 = out.valid_utf8;
  captured.err = std::move(err.bytes);
  captured.err_valid_utf8 = err.valid_utf8;
  return captured;
}

}  // namespace platform::detail
