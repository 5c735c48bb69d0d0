#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/core/standard_streams.hpp"
#include "platform/core/stream_writer.hpp"

namespace platform {

// A report's stream, remembering the first error. Writes by size, never as a C string: messages
// may hold NUL bytes. A console is given the text that the bytes hold. Does not own `out`.
class ReportOutput {
 public:
  explicit ReportOutput(std::FILE* out) noexcept;

  // Hands `text` to the stream; a failure is remembered, not thrown.
  void write(std::string_view text) noexcept;
  // How many bytes have been handed to write() so far.
  std::uint64_t written() const noexcept { return written_; }
  void flush() noexcept;
  // Writes `text` and flushes, so that a watcher sees it at once.
  void emit(std::string_view text) noexcept;
  // Why the first write or flush that failed did; no error while none has.
  StreamError error() const noexcept { return error_; }

 private:
  void note_error() noexcept;

  StreamWriter out_;
  StreamError error_;
  std::uint64_t written_ = 0;
};

}  // namespace platform
