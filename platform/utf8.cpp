#include "utf8.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_search.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

// One step through the input: either a whole well-formed character, or the maximal subpart of
// an ill-formed one (the longest start of a well-formed sequence, at least one byte).
struct Sequence {
  std::size_t length;
  bool valid;
};

// Reads the sequence at the start of `p` (n >= 1 bytes) by the table of well-formed byte
// sequences. The second byte's range depends on the lead byte; that is what rules out
// overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
Sequence next_sequence(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    return {1, true};
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    // 80..C1 and F5..FF never start a character.
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n || p[i] < low || p[i] > high) {
      return {i, false};
    }
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

// Appends `bytes` to `out` with replacements, given that its first `valid` bytes are known to
// be well-formed, so that a caller that has validated a prefix does not scan it twice.
template <typename Sink>
void append_lossy_after_prefix(Sink& out, std::string_view bytes, std::size_t valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t pos = 0;
  for (;;) {
    out.append(bytes.substr(pos, valid));
    pos += valid;
    if (pos == bytes.size()) {
      return;
    }
    pos += next_sequence(p + pos, bytes.size() - pos).length;
    out.append(kReplacementCharacter);
    valid = valid_utf8_prefix(bytes.substr(pos));
  }
}

bool is_continuation(unsigned char byte) noexcept {
  return (byte & 0xC0) == 0x80;
}

// The second byte of a three- or four-byte sequence, checked against the range its lead byte
// allows (see next_sequence).
bool in_second_byte_range(unsigned char lead, unsigned char second) noexcept {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

// The position of the first byte at or after `i` that is not ASCII, or `n`. Most output is
// ASCII, and this is where a capture's bytes are mostly read, so it takes them 64 at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  while (n - i >= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      break;
    }
    i += 64;
  }
  while (n - i >= 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
    i += 16;
  }
#else
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (n - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighBits) != 0) {
      break;
    }
    i += 8;
  }
#endif
  while (i < n && p[i] < 0x80) {
    ++i;
  }
  return i;
}

// Lists the maximal ill-formed subparts of `bytes` after its valid prefix of `valid` bytes, each
// as its position shifted left by two with its length (1 to 3) in the low bits, and returns how
// many bytes replacing them all adds. Stops once the list holds more than `max_errors`.
std::size_t find_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                        std::vector<std::uint64_t>& errors) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t growth = 0;
  std::size_t pos = valid;
  while (pos < bytes.size()) {
    const std::size_t length = next_sequence(p + pos, bytes.size() - pos).length;
    errors.push_back(static_cast<std::uint64_t>(pos) << 2 | length);
    if (errors.size() > max_errors) {
      return growth;
    }
    growth += kReplacementCharacter.size() - length;
    pos += length;
    pos += valid_utf8_prefix(bytes.substr(pos));
  }
  return growth;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii(p, i, n);
    // Text in other scripts mixes its characters with single spaces and punctuation; those are
    // stepped over here, and only a longer ASCII stretch goes back to the wide scan.
    std::size_t ascii_run = 0;
    while (i < n && ascii_run < 8) {
      const unsigned char lead = p[i];
      if (lead < 0x80) {
        ++i;
        ++ascii_run;
        continue;
      }
      ascii_run = 0;
      if (lead >= 0xC2 && lead <= 0xDF) {
        if (n - i < 2 || !is_continuation(p[i + 1])) {
          return i;
        }
        i += 2;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (n - i < 3 || !in_second_byte_range(lead, p[i + 1]) || !is_continuation(p[i + 2])) {
          return i;
        }
        i += 3;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (n - i < 4 || !in_second_byte_range(lead, p[i + 1]) || !is_continuation(p[i + 2]) ||
            !is_continuation(p[i + 3])) {
          return i;
        }
        i += 4;
      } else {
        return i;
      }
    }
  }
  return n;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  append_lossy_after_prefix(out, bytes, valid_utf8_prefix(bytes));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

Utf8Text Utf8Text::decode_lossy(ByteBuffer&& bytes) {
  // Taken over in either case, so the caller's buffer is always left empty and a rewritten
  // input is freed as soon as its text is built.
  ByteBuffer input = std::move(bytes);
  const std::size_t valid = valid_utf8_prefix(input.view());
  if (valid == input.size()) {
    return Utf8Text(std::move(input));
  }
  // A capture can be hundreds of MiB: rather than building a second copy, the buffer is grown
  // by what the replacements add and the text is rewritten in place, from the back, so that
  // only the bytes after an error move. Past a few errors per line the list of them would cost
  // more than a copy does.
  std::vector<std::uint64_t> errors;
  const std::size_t max_errors = input.size() / 8 + 16;
  const std::size_t growth = find_errors(input.view(), valid, max_errors, errors);
  if (errors.size() > max_errors) {
    ByteBuffer out;
    out.prepare(input.size());
    append_lossy_after_prefix(out, input.view(), valid);
    return Utf8Text(std::move(out));
  }
  std::size_t source_end = input.size();
  input.prepare(growth);
  input.commit(growth);
  char* data = input.data();
  std::size_t target_end = input.size();
  for (auto error = errors.rbegin(); error != errors.rend(); ++error) {
    const std::size_t at = static_cast<std::size_t>(*error >> 2);
    const std::size_t run_start = at + static_cast<std::size_t>(*error & 3);
    const std::size_t run_length = source_end - run_start;
    target_end -= run_length;
    if (target_end != run_start) {
      std::memmove(data + target_end, data + run_start, run_length);
    }
    target_end -= kReplacementCharacter.size();
    std::memcpy(data + target_end, kReplacementCharacter.data(), kReplacementCharacter.size());
    source_end = at;
  }
  return Utf8Text(std::move(input));
}

Utf8Text Utf8Text::decode_lossy(std::string_view bytes) {
  const std::size_t valid = valid_utf8_prefix(bytes);
  ByteBuffer out;
  if (valid == bytes.size()) {
    out.append(bytes);
  } else {
    out.prepare(bytes.size());
    append_lossy_after_prefix(out, bytes, valid);
  }
  return Utf8Text(std::move(out));
}

bool Utf8Text::contains(std::string_view needle) const noexcept {
  return find_bytes(view(), needle) != std::string_view::npos;
}

}  // namespace platform
