#include <string.h>

#include "platform/core/byte_search_system.hpp"

namespace platform::detail {

std::size_t system_find_bytes(std::string_view haystack, std::string_view needle) noexcept {
  const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return found == nullptr
             ? std::string_view::npos
             : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace platform::detail
