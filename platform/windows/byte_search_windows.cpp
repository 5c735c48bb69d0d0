#include "platform/core/byte_search_system.hpp"

namespace platform::detail {

std::size_t system_find_bytes(std::string_view haystack, std::string_view needle) noexcept {
  // Windows' C library has no memmem; with SSE2 only the short tail after the blocks gets here.
  return haystack.find(needle);
}

}  // namespace platform::detail
