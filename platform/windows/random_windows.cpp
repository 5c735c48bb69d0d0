#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <limits>

#include "platform/core/error.hpp"
#include "platform/core/random.hpp"

namespace platform {

void fill_random(void* out, std::size_t size) {
  auto* next = static_cast<unsigned char*>(out);
  while (size > 0) {
    // The count is 32 bits wide.
    const ULONG count = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                                 : static_cast<ULONG>(size);
    // The system's preferred generator needs no algorithm handle, which would be state of ours.
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, next, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      throw Error(ErrorKind::kOther, "read random bytes", {},
                  std::string("BCryptGenRandom failed with status ") + code,
                  static_cast<int>(status));
    }
    next += count;
    size -= count;
  }
}

}  // namespace platform
