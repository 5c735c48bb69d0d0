/*
 * Finds the first match of a byte string at or after an offset by passing the remaining bytes to
 * memmem, and returns its position counted from the start of the haystack.
 */
#include "byte_search.hpp"

#include <string.h>

namespace platform {

std::size_t find_bytes(std::string_view haystack, std::string_view needle,
                       std::size_t from) noexcept {
  // Checked first because haystack.size() - from would wrap for a larger from.
  if (from > haystack.size()) {
    return std::string_view::npos;
  }
  if (needle.empty()) {
    return from;
  }
  if (needle.size() > haystack.size() - from) {
    // Also keeps an empty haystack's null data pointer away from memmem.
    return std::string_view::npos;
  }
  const void* found =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return found == nullptr
             ? std::string_view::npos
             : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace platform
