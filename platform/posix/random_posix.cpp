#include <sys/random.h>

#include <cerrno>

#include "platform/core/error.hpp"
#include "platform/core/random.hpp"

namespace platform {

void fill_random(void* out, std::size_t size) {
  auto* next = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Large requests may be filled in part, and a signal may interrupt a wait for entropy.
    // Linux: getrandom.
    const ssize_t count = ::getrandom(next, size, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error::from_errno(errno, "read random bytes");
    }
    next += count;
    size -= static_cast<std::size_t>(count);
  }
}

}  // namespace platform
