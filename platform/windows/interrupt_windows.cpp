#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/core/interrupt.hpp"

namespace platform {

std::string Interrupt::name() const {
  switch (cause()) {
    case Cause::kNone:
      return "nothing";
    case Cause::kRequest:
      // A request's code is the console control event that made it.
      switch (code()) {
        case CTRL_C_EVENT:
          return "Ctrl-C";
        case CTRL_BREAK_EVENT:
          return "Ctrl-Break";
        case CTRL_CLOSE_EVENT:
          return "console closed";
        case CTRL_LOGOFF_EVENT:
          return "logoff";
        case CTRL_SHUTDOWN_EVENT:
          return "shutdown";
        default:
          return "console control event " + std::to_string(code());
      }
    case Cause::kReportReaderGone:
      return "broken pipe";
    case Cause::kReportTooLarge:
      return "file too large";
  }
  return "nothing";
}

void end_process_by(Interrupt interrupt) noexcept {
  // A write to a pipe without a reader, or past a size limit, only fails on Windows: it would
  // not have ended the process.
  if (interrupt.cause() != Interrupt::Cause::kRequest) {
    return;
  }
  // What the system's own handler of every console control event does; the streams are
  // flushed first, since ExitProcess leaves the C runtime's buffers as they are.
  static_cast<void>(std::fflush(nullptr));
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace platform
