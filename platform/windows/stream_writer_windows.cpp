#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "platform/core/stream_writer.hpp"
#include "platform/windows/console_text.hpp"

namespace platform {
namespace {

// A console takes at most this much text in one piece; long output is converted and written a
// piece at a time, so that a large message is never held twice over in UTF-16.
constexpr std::size_t kPieceBytes = std::size_t{16} << 10;

// Leaves a console's failure for last_stream_error(): EINVAL with the system's code, as the C
// runtime leaves a failed WriteFile.
bool console_failed() noexcept {
  errno = EINVAL;
  return false;
}

}  // namespace

bool StreamWriter::write(std::string_view bytes) noexcept {
  if (target_ == Target::kUnknown) {
    target_ =
        windows::is_console(windows::stream_handle(stream_)) ? Target::kConsole : Target::kBytes;
  }
  if (target_ == Target::kBytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream_) == bytes.size();
  }
  // Whatever went through the C stream first comes out first.
  if (std::fflush(stream_) != 0) {
    return false;
  }
  const HANDLE console = windows::stream_handle(stream_);
  try {
    for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
      const std::string text = pieces_.take(bytes.substr(at, kPieceBytes));
      if (!windows::write_console_text(console, text)) {
        return console_failed();
      }
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

bool StreamWriter::flush() noexcept {
  if (target_ != Target::kConsole) {
    return std::fflush(stream_) == 0;
  }
  try {
    const std::string rest = pieces_.finish();
    if (!windows::write_console_text(windows::stream_handle(stream_), rest)) {
      return console_failed();
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace platform
