#include "utf8.hpp"

#include <cstdint>
#include <cstring>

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

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most output is ASCII: take it eight bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = next_sequence(p + i, n - i);
    if (!sequence.valid) {
      return i;
    }
    i += sequence.length;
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
  ByteBuffer out;
  out.prepare(input.size());
  append_lossy_after_prefix(out, input.view(), valid);
  return Utf8Text(std::move(out));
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
  return view().find(needle) != std::string_view::npos;
}

}  // namespace platform
