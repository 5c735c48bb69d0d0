#include "platform/runner/run_end.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/core/stream_writer.hpp"
#include "platform/runner/exit_codes.hpp"

namespace platform {
namespace {

void write_error(std::string_view reason) {
  std::string text = "error: ";
  text += reason;
  text += "\n";
  // Names and paths in it reach a console as the text they are.
  StreamWriter writer(stderr);
  static_cast<void>(writer.write(text));
  static_cast<void>(writer.flush());
}

}  // namespace

RunEnd failed_run(std::string reason) {
  RunEnd end;
  end.runner_failure = std::move(reason);
  return end;
}

Interrupt interrupt_for_write_error(const StreamError& error) noexcept {
  if (stream_reader_gone(error)) {
    return Interrupt::report_reader_gone();
  }
  if (error.errno_value == EFBIG) {
    return Interrupt::report_too_large();
  }
  return {};
}

// The branches come in the order in which their messages are said.
int end_run(RunEnd end, std::FILE* out, const RunTuning& tuning) {
  if (end.invalid_command_line) {
    write_error(*end.invalid_command_line);
    StreamWriter writer(stderr);
    static_cast<void>(writer.write("run with --help for usage\n"));
    static_cast<void>(writer.flush());
    return kExitFailure;
  }
  int status = end.cases_passed ? kExitSuccess : kExitFailure;
  if (end.runner_failure) {
    write_error(*end.runner_failure);
    status = kExitFailure;
  }
  // The console report may have gone well: the JUnit file's failure is said on its own.
  if (end.junit_file && end.report_error && std::ferror(out) == 0 &&
      !interrupt_for_write_error(end.report_error)) {
    write_error("writing the JUnit report " + *end.junit_file +
                " failed: " + describe_stream_error(end.report_error));
    status = kExitFailure;
    end.report_error = {};
  }
  if (end.interrupt == Interrupt::report_reader_gone()) {
    // The report's reader has gone; the cases were ended and their homes removed. Ends the
    // process as the write would have without our handling (unless, on POSIX, SIGPIPE was
    // ignored from the start).
    write_error(
        "writing the report failed: its reader has gone (broken pipe); the run was "
        "stopped");
    if (tuning.reraise_interrupt) {
      end_process_by(end.interrupt);
    }
    return kExitFailure;
  }
  if (end.interrupt == Interrupt::report_too_large()) {
    // The process is not ended by it (on POSIX, SIGXFSZ's default action dumps core): the
    // run's end has been told here.
    write_error(std::string("writing the report failed: ") + std::strerror(EFBIG) +
                " (the file size limit, ulimit -f, was reached); the run was stopped");
    return kExitFailure;
  }
  // A report that did not reach its reader must not pass for a successful run.
  if (std::fflush(out) != 0) {
    const StreamError error = last_stream_error();
    write_error("writing the report failed: " + describe_stream_error(error));
    return kExitFailure;
  }
  // The JUnit report also fails when the files it keeps its parts in do, and a console is
  // written to past the C stream, which then knows nothing of a failure there.
  if (std::ferror(out) != 0 || end.report_error) {
    write_error(
        end.report_error
            ? "writing the report failed: " + describe_stream_error(end.report_error)
            : std::string("writing the report failed: the output stream reported an error"));
    return kExitFailure;
  }
  if (end.interrupt) {
    // Ends the process the way the request to stop would have, so that whoever started it sees
    // that.
    if (tuning.reraise_interrupt) {
      end_process_by(end.interrupt);
    }
    return kExitFailure;
  }
  return status;
}

}  // namespace platform
