#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/core/terminal.hpp"

namespace platform {

bool is_terminal(std::FILE* stream) noexcept {
  if (stream == nullptr) {
    return false;
  }
  const int fd = ::_fileno(stream);
  if (fd < 0) {
    return false;
  }
  // _isatty would also say yes for any character device, the NUL device among them; a console
  // is what answers GetConsoleMode.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return false;
  }
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) {
    return false;
  }
  // A console that does not interpret escape sequences would print them as text.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
