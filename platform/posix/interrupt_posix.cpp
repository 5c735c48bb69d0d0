#include <signal.h>

#include "platform/core/interrupt.hpp"
#include "platform/posix/signals.hpp"

namespace platform {
namespace {

// The signal that stands for `interrupt`: the one received, or the one that the failed write
// would have raised; 0 for no interrupt.
int signal_of(Interrupt interrupt) noexcept {
  switch (interrupt.cause()) {
    case Interrupt::Cause::kNone:
      return 0;
    case Interrupt::Cause::kRequest:
      return interrupt.code();
    case Interrupt::Cause::kReportReaderGone:
      return SIGPIPE;
    case Interrupt::Cause::kReportTooLarge:
      return SIGXFSZ;
  }
  return 0;
}

}  // namespace

std::string Interrupt::name() const {
  return posix::signal_display_name(signal_of(*this));
}

void end_process_by(Interrupt interrupt) noexcept {
  const int signal = signal_of(interrupt);
  // An ignored signal would not have ended the process: SIGPIPE ignored from the start, say,
  // lets a write to a pipe without a reader fail instead.
  if (signal != 0 && !posix::signal_ignored(signal)) {
    posix::raise_with_default_action(signal);
  }
}

}  // namespace platform
