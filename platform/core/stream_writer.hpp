#pragma once

#include <cstdio>
#include <string_view>

#include "platform/core/utf8.hpp"

namespace platform {

// Writes the suite's own output (the report, its errors) to a C stream. Bytes pass through as
// they are, except to a Windows console, which takes text rather than bytes and would show UTF-8
// in its own code page: there the bytes are shown as the UTF-8 text they hold (an ill-formed
// sequence as U+FFFD, a character cut between two writes joined again). A file or pipe gets the
// bytes on every system.
class StreamWriter {
 public:
  // `stream` must outlive the writer.
  explicit StreamWriter(std::FILE* stream) noexcept : stream_(stream) {}

  // Writes all of `bytes`. False when that failed, with the cause left for
  // last_stream_error().
  bool write(std::string_view bytes) noexcept;
  // Flushes what was written. To a console, also ends a character cut off at the end of the last
  // write with U+FFFD. False when that failed, with the cause left for last_stream_error().
  bool flush() noexcept;

 private:
  std::FILE* stream_;
  // Used on Windows only: whether the stream is a console, once looked at, and what was cut off
  // at the end of the last write to it.
  enum class Target { kUnknown, kBytes, kConsole };
  [[maybe_unused]] Target target_ = Target::kUnknown;
  [[maybe_unused]] Utf8Pieces pieces_;
};

}  // namespace platform
