#pragma once

#include <cerrno>

namespace platform::posix {

// Whether a Linux-only call failed for want of the call itself, so that the portable way is to
// be taken instead: a kernel from before the call (ENOSYS) or before a flag we pass (EINVAL), or
// a sandbox whose filter predates the call (EPERM, as in older container runtimes).
constexpr bool linux_call_unavailable(int error) noexcept {
  return error == ENOSYS || error == EINVAL || error == EPERM;
}

}  // namespace platform::posix
