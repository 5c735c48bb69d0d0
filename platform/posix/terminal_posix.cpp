#include <unistd.h>

#include <cstdio>

#include "platform/core/terminal.hpp"

namespace platform {

bool is_terminal(std::FILE* stream) noexcept {
  if (stream == nullptr) {
    return false;
  }
  const int fd = ::fileno(stream);
  // fileno fails only for a stream without a descriptor; isatty's failure (ENOTTY, EBADF) is
  // its answer "no". Either way the output cannot show colour.
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace platform
