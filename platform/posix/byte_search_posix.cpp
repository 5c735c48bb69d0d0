#include "platform/core/byte_search_system.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <string.h>  // Linux: memmem
#endif

namespace platform::detail {

std::size_t system_find_bytes(std::string_view haystack, std::string_view needle) noexcept {
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: memmem, which glibc declares only as its own extension (macOS and the BSDs have it
  // too, but POSIX only since 2024).
  const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return found == nullptr
             ? std::string_view::npos
             : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
#else
  // With SSE2 only the short tail after the core's blocks gets here.
  return haystack.find(needle);
#endif
}

}  // namespace platform::detail
