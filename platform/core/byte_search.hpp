#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Position of the first `needle` in `haystack` at or after `from`, or std::string_view::npos.
// Exact bytes, like std::string_view::find, but at about the speed of a memchr pass instead of
// stopping at every occurrence of the needle's first byte: a large capture is full of those.
std::size_t find_bytes(std::string_view haystack, std::string_view needle,
                       std::size_t from = 0) noexcept;

}  // namespace platform
