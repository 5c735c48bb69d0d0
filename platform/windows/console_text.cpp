#include "platform/windows/console_text.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/core/utf8.hpp"

namespace platform::windows {
namespace {

// Consoles have refused single writes of much more (ERROR_NOT_ENOUGH_MEMORY on older systems).
constexpr std::size_t kWriteChars = 8192;

bool is_high_surrogate(wchar_t unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

HANDLE stream_handle(std::FILE* stream) noexcept {
  if (stream == nullptr) {
    return INVALID_HANDLE_VALUE;
  }
  const int fd = ::_fileno(stream);
  if (fd < 0) {
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool is_console(HANDLE handle) noexcept {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return false;
  }
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

std::wstring console_text(std::string_view text) {
  std::string decoded;
  if (!is_valid_utf8(text)) {
    decoded = decode_utf8_lossy(text);
    text = decoded;
  }
  std::wstring wide;
  // No more UTF-16 units than UTF-8 bytes; the conversion says how many it made. The sizes are
  // cut into pieces well below an int's range by the callers, and checked here all the same.
  if (text.empty() || text.size() > 0x7FFFFFFF) {
    return wide;
  }
  wide.resize(text.size());
  const int made = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         wide.data(), static_cast<int>(wide.size()));
  wide.resize(made > 0 ? static_cast<std::size_t>(made) : 0);
  return wide;
}

bool write_console_text(HANDLE console, std::string_view text) {
  const std::wstring wide = console_text(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t count = std::min(rest.size(), kWriteChars);
    // A pair of surrogates goes in one write.
    if (count < rest.size() && is_high_surrogate(rest[count - 1])) {
      --count;
    }
    DWORD written = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(count), &written, nullptr)) {
      return false;
    }
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    rest.remove_prefix(std::min<std::size_t>(written, rest.size()));
  }
  return true;
}

}  // namespace platform::windows
