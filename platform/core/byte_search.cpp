#include "platform/core/byte_search.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/byte_search_system.hpp"

namespace platform {
namespace {

#if defined(__SSE2__)

// The first place at or after `p` where the `m` (>= 2) bytes of `needle` start, or nullptr,
// for the windows that start before `end` and fit whole before `limit`. Compares the needle's
// first and last bytes at 64 places at once and reads the rest only where both match, which in
// text is rare enough that this runs at about the speed of a memchr pass; memmem, which works
// through the needle byte by byte, takes several times as long over a large capture.
const char* find_by_ends(const char* p, const char* end, const char* needle, std::size_t m) {
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  auto matches = [&](const char* at) noexcept {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + m - 1));
    return _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last));
  };
  while (end - p >= 64) {
    const __m128i a = matches(p);
    const __m128i b = matches(p + 16);
    const __m128i c = matches(p + 32);
    const __m128i d = matches(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      std::uint64_t candidates =
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
      while (candidates != 0) {
        const char* at = p + std::countr_zero(candidates);
        if (std::memcmp(at + 1, needle + 1, m - 2) == 0) {
          return at;
        }
        candidates &= candidates - 1;
      }
    }
    p += 64;
  }
  return p;
}

#endif

}  // namespace

std::size_t find_bytes(std::string_view haystack, std::string_view needle,
                       std::size_t from) noexcept {
  if (from > haystack.size()) {
    return std::string_view::npos;
  }
  if (needle.empty()) {
    return from;
  }
  if (needle.size() > haystack.size() - from) {
    // Also keeps an empty haystack's null data pointer away from the system's search.
    return std::string_view::npos;
  }
  const char* start = haystack.data() + from;
  const char* const stop = haystack.data() + haystack.size();
#if defined(__SSE2__)
  if (needle.size() >= 2) {
    // Every window that starts before `blocks_end` lies whole inside the haystack, and so do the
    // 16-byte loads that cover it; what is left is handed to the system's search.
    const std::size_t windows = haystack.size() - from - needle.size() + 1;
    const char* const blocks_end = start + windows / 64 * 64;
    const char* found = find_by_ends(start, blocks_end, needle.data(), needle.size());
    if (found != blocks_end) {
      return static_cast<std::size_t>(found - haystack.data());
    }
    start = blocks_end;
  }
#endif
  const std::size_t found = detail::system_find_bytes(
      std::string_view(start, static_cast<std::size_t>(stop - start)), needle);
  return found == std::string_view::npos
             ? found
             : static_cast<std::size_t>(start - haystack.data()) + found;
}

}  // namespace platform
