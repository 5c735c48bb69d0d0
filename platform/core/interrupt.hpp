#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Why a run was interrupted: a request from outside to stop (a signal on POSIX; a console
// control event such as Ctrl-C on Windows), or a report that can no longer be written. A plain
// value; the default one stands for no interrupt.
class Interrupt {
 public:
  enum class Cause : std::uint8_t { kNone, kRequest, kReportReaderGone, kReportTooLarge };

  constexpr Interrupt() noexcept = default;

  // A request to stop; `code` is the backend's name for it (the signal's number on POSIX, the
  // console control event's on Windows).
  static constexpr Interrupt request(int code) noexcept { return {Cause::kRequest, code}; }
  // Nobody reads the report any more (its pipe's reader has gone).
  static constexpr Interrupt report_reader_gone() noexcept { return {Cause::kReportReaderGone, 0}; }
  // The report outgrew the file size limit.
  static constexpr Interrupt report_too_large() noexcept { return {Cause::kReportTooLarge, 0}; }

  constexpr Cause cause() const noexcept { return cause_; }
  // The backend's code of a request; 0 for the other causes.
  constexpr int code() const noexcept { return code_; }
  // Whether this is an interrupt at all.
  constexpr explicit operator bool() const noexcept { return cause_ != Cause::kNone; }

  friend constexpr bool operator==(const Interrupt&, const Interrupt&) noexcept = default;

  // How reports name it, in the system's own terms ("SIGINT", and "SIGPIPE" for a reader gone,
  // on POSIX; "Ctrl-C", "Ctrl-Break", "console closed", and "broken pipe" for a reader gone, on
  // Windows). Defined by the backend.
  std::string name() const;

 private:
  constexpr Interrupt(Cause cause, int code) noexcept : cause_(cause), code_(code) {}

  Cause cause_ = Cause::kNone;
  int code_ = 0;
};

// Ends the process the way `interrupt` would have ended it had the runner not taken it, so that
// whoever started the process sees that. Returns only when that would not have ended it (on
// POSIX: a signal that the process ignores), or for no interrupt. Defined by the backend.
void end_process_by(Interrupt interrupt) noexcept;

}  // namespace platform
