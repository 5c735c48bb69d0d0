#include "utf8.hpp"

#include <cstdint>
#include <cstring>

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
inline __attribute__((always_inline)) Sequence next_sequence(const unsigned char* p,
                                                             std::size_t n) noexcept {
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

// Whole blocks are checked at once; a block that holds an ill-formed byte (or anything the
// block check leaves to the byte-by-byte one) is then gone through byte by byte.
constexpr std::size_t kBlock = 64;

// Where the byte-by-byte check takes over from the block check: from `resume`, a character
// start, until it has passed `until`.
struct BlockStop {
  std::size_t resume;
  std::size_t until;
};

#if defined(__SSE2__)

// One bit per byte of a 64-byte block: bit k set where byte k of the block has the property.
std::uint64_t bits_of(__m128i a, __m128i b, __m128i c, __m128i d) noexcept {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
}

// Skips whole 64-byte blocks of well-formed text from `i`, which starts a character, up to the
// first block that holds an ill-formed byte; the byte-by-byte check then takes over a few bytes
// before the first byte there that broke a rule, and after the last whole block.
//
// Bytes are compared as signed values, so that every byte from 80 up sorts below every ASCII
// byte and the lead byte classes are ranges below a limit: 80..BF continuation, C2..DF, E0..EF
// and F0..F4 leads of two, three and four bytes; C0, C1 and F5..FF are never well-formed. A block
// is well-formed when its continuation bytes are exactly those that its lead bytes (and the
// previous block's last ones) call for, and no second byte after E0, ED, F0 or F4 is out of the
// narrower range those allow.
BlockStop skip_valid_blocks(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  const std::size_t begin = i;
  // Continuation bytes that the end of the previous block calls for at the start of this one.
  std::uint64_t carried = 0;
  // The first byte in the stopping block that broke a rule, as an offset into it.
  std::size_t broken = kBlock;
  while (n - i >= kBlock) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      // All ASCII, which most output is.
      if (carried != 0) {
        broken = 0;
        break;
      }
      i += kBlock;
      continue;
    }
    auto below = [&](unsigned char limit) noexcept {
      const __m128i l = _mm_set1_epi8(static_cast<char>(limit));
      return bits_of(_mm_cmplt_epi8(a, l), _mm_cmplt_epi8(b, l), _mm_cmplt_epi8(c, l),
                     _mm_cmplt_epi8(d, l));
    };
    auto equal = [&](unsigned char value) noexcept {
      const __m128i v = _mm_set1_epi8(static_cast<char>(value));
      return bits_of(_mm_cmpeq_epi8(a, v), _mm_cmpeq_epi8(b, v), _mm_cmpeq_epi8(c, v),
                     _mm_cmpeq_epi8(d, v));
    };
    const std::uint64_t high = bits_of(a, b, c, d);
    const std::uint64_t below_c0 = below(0xC0);
    const std::uint64_t below_c2 = below(0xC2);
    const std::uint64_t below_e0 = below(0xE0);
    const std::uint64_t below_f0 = below(0xF0);
    const std::uint64_t below_f5 = below(0xF5);
    const std::uint64_t lead2 = below_e0 & ~below_c2;
    const std::uint64_t lead3 = below_f0 & ~below_e0;
    const std::uint64_t lead4 = below_f5 & ~below_f0;
    const std::uint64_t needs_one = lead2 | lead3 | lead4;
    const std::uint64_t needs_two = lead3 | lead4;
    const std::uint64_t required = needs_one << 1 | needs_two << 2 | lead4 << 3 | carried;
    std::uint64_t wrong = (high & ~below_f5) | (below_c2 & ~below_c0) | (required ^ below_c0);
    if (needs_two != 0) {
      const std::uint64_t e0 = equal(0xE0);
      const std::uint64_t ed = equal(0xED);
      const std::uint64_t f0 = equal(0xF0);
      const std::uint64_t f4 = equal(0xF4);
      const std::uint64_t below_90 = below(0x90);
      const std::uint64_t below_a0 = below(0xA0);
      wrong |= (e0 << 1 & below_a0) | (ed << 1 & ~below_a0) | (f0 << 1 & below_90) |
               (f4 << 1 & ~below_90);
      // A narrow lead in the last byte has its second byte in the next block: left to the
      // byte-by-byte check.
      wrong |= (e0 | ed | f0 | f4) & std::uint64_t{1} << 63;
    }
    if (wrong != 0) {
      broken = static_cast<std::size_t>(__builtin_ctzll(wrong));
      break;
    }
    carried = needs_one >> 63 | needs_two >> 62 | lead4 >> 61;
    i += kBlock;
  }
  if (broken == kBlock) {
    // Past the last whole block. Back to the start of a character it cut off, if any.
    if (carried != 0) {
      do {
        --i;
      } while (is_continuation(p[i]));
    }
    return {i, n};
  }
  // Everything before the broken byte keeps the rules, so the character that holds the byte
  // just before it starts at most three bytes back; the fault lies in that character or at the
  // broken byte itself.
  const std::size_t at = i + broken;
  std::size_t resume = at;
  if (resume > begin) {
    do {
      --resume;
    } while (resume > begin && is_continuation(p[resume]));
  }
  return {resume, at + 1};
}

#else

// Without vector instructions, only ASCII is skipped quickly, eight bytes at a time; the
// byte-by-byte check takes the next block's worth from the first word that is not.
BlockStop skip_valid_blocks(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (n - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighBits) != 0) {
      break;
    }
    i += 8;
  }
  return {i, n - i > kBlock ? i + kBlock : n};
}

#endif

// The maximal ill-formed subparts of a text, each as its position shifted left by two with its
// length (1 to 3) in the low bits. Kept in a ByteBuffer rather than a std::vector: for text with
// an error every few bytes the list runs to many MiB, and a ByteBuffer takes a block that large
// straight from the kernel, where it costs fewer page faults and goes back as soon as it is freed.
class ErrorList {
 public:
  // Makes room for `count` entries at once, so that a long list is not moved from block to
  // block as it grows; room that is never written costs no memory in a mapped block.
  void reserve(std::size_t count) { entries_.prepare(count * sizeof(std::uint64_t)); }

  void push(std::size_t position, std::size_t length) {
    const std::uint64_t entry = static_cast<std::uint64_t>(position) << 2 | length;
    // Room reserved ahead is taken without another call into the buffer.
    char* room = entries_.capacity() - entries_.size() >= sizeof entry
                     ? entries_.data() + entries_.size()
                     : entries_.prepare(sizeof entry);
    std::memcpy(room, &entry, sizeof entry);
    entries_.commit(sizeof entry);
  }

  std::size_t size() const noexcept { return entries_.size() / sizeof(std::uint64_t); }
  std::size_t position(std::size_t index) const noexcept {
    return static_cast<std::size_t>(entry(index) >> 2);
  }
  std::size_t length(std::size_t index) const noexcept {
    return static_cast<std::size_t>(entry(index) & 3);
  }

 private:
  std::uint64_t entry(std::size_t index) const noexcept {
    std::uint64_t value;
    std::memcpy(&value, entries_.data() + index * sizeof value, sizeof value);
    return value;
  }

  ByteBuffer entries_;
};

// Loads a T from `from`, which need not be aligned for it.
template <typename T>
T load_unaligned(const char* from) noexcept {
  T value;
  std::memcpy(&value, from, sizeof value);
  return value;
}

template <typename T>
void store_unaligned(char* to, T value) noexcept {
  std::memcpy(to, &value, sizeof value);
}

// Moves `length` bytes from `from` up to `to` (to >= from, the ranges may overlap), as memmove
// does. Between two errors of a text that is wrong every few dozen bytes the runs are short,
// and there a call to memmove, which first sorts out size and direction, costs more than the
// move itself.
void move_up(char* to, const char* from, std::size_t length) noexcept {
  // Every byte is loaded before any is stored, so the overlap cannot matter.
  if (length <= 16) {
    if (length >= 8) {
      const auto head = load_unaligned<std::uint64_t>(from);
      const auto tail = load_unaligned<std::uint64_t>(from + length - 8);
      store_unaligned(to, head);
      store_unaligned(to + length - 8, tail);
    } else if (length >= 4) {
      const auto head = load_unaligned<std::uint32_t>(from);
      const auto tail = load_unaligned<std::uint32_t>(from + length - 4);
      store_unaligned(to, head);
      store_unaligned(to + length - 4, tail);
    } else if (length > 0) {
      const char first = from[0];
      const char middle = from[length / 2];
      const char last = from[length - 1];
      to[0] = first;
      to[length / 2] = middle;
      to[length - 1] = last;
    }
    return;
  }
#if defined(__SSE2__)
  if (length <= 256) {
    // From the back, since the bytes move up: each 16 bytes are loaded before any store
    // reaches them. The first 16 are loaded up front and cover whatever the steps leave.
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    std::size_t end = length;
    while (end > 16) {
      end -= 16;
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + end));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + end), chunk);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    return;
  }
#endif
  std::memmove(to, from, length);
}

// Lists the maximal ill-formed subparts of `bytes` after its valid prefix of `valid` bytes and
// returns how many bytes replacing them all adds. Stops once the list holds more than
// `max_errors`.
std::size_t find_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                        ErrorList& errors);

// Lists one error; false once the list holds more than `max_errors`.
bool add_error(ErrorList& errors, std::size_t& growth, std::size_t position, std::size_t length,
               std::size_t max_errors) {
  errors.push(position, length);
  growth += kReplacementCharacter.size() - length;
  return errors.size() <= max_errors;
}

// Lists the errors from `pos`, where a character starts, to the end, stopping at each and
// skipping the well-formed text between them with valid_utf8_prefix.
std::size_t find_errors_one_by_one(std::string_view bytes, std::size_t pos, std::size_t growth,
                                   std::size_t max_errors, ErrorList& errors) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  while (pos < bytes.size()) {
    const Sequence sequence = next_sequence(p + pos, bytes.size() - pos);
    pos += sequence.length;
    if (sequence.valid) {
      pos += valid_utf8_prefix(bytes.substr(pos));
    } else if (!add_error(errors, growth, pos - sequence.length, sequence.length, max_errors)) {
      break;
    }
  }
  return growth;
}

#if defined(__SSE2__)

// Text that is wrong every few dozen bytes has an error in nearly every block, so the block
// check does not stop at the first one and start afresh after it, as valid_utf8_prefix does:
// each block is classified once, and the errors in it are read off its masks. The masks judge
// each byte by the lead bytes before it; once an error is settled, the decoding stands at a
// character start `at`, and the rules are applied again to the bytes from there, counting only
// what the lead bytes from there call for. Every byte outside 80..BF starts a sequence of its
// own, so an error never reaches further back than the character it cuts short.
std::size_t find_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                        ErrorList& errors) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t growth = 0;
  // The block starts at `i`; its bytes before offset `at` are settled.
  std::size_t i = valid;
  std::size_t at = 0;
  // Continuation bytes that a character started in the previous block, at `pending`, calls for
  // at the start of this one.
  std::uint64_t carried = 0;
  std::size_t pending = 0;
  while (n - i >= kBlock) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (carried == 0 &&
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      // All ASCII; nothing settled ahead of time can reach into such a block.
      i += kBlock;
      continue;
    }
    auto below = [&](unsigned char limit) noexcept {
      const __m128i l = _mm_set1_epi8(static_cast<char>(limit));
      return bits_of(_mm_cmplt_epi8(a, l), _mm_cmplt_epi8(b, l), _mm_cmplt_epi8(c, l),
                     _mm_cmplt_epi8(d, l));
    };
    auto equal = [&](unsigned char value) noexcept {
      const __m128i v = _mm_set1_epi8(static_cast<char>(value));
      return bits_of(_mm_cmpeq_epi8(a, v), _mm_cmpeq_epi8(b, v), _mm_cmpeq_epi8(c, v),
                     _mm_cmpeq_epi8(d, v));
    };
    const std::uint64_t high = bits_of(a, b, c, d);
    const std::uint64_t continuation = below(0xC0);
    const std::uint64_t below_c2 = below(0xC2);
    const std::uint64_t below_e0 = below(0xE0);
    const std::uint64_t below_f0 = below(0xF0);
    const std::uint64_t below_f5 = below(0xF5);
    const std::uint64_t needs_one = below_f5 & ~below_c2;
    const std::uint64_t needs_two = below_f5 & ~below_e0;
    const std::uint64_t lead4 = below_f5 & ~below_f0;
    const std::uint64_t never = (high & ~below_f5) | (below_c2 & ~continuation);
    // Second bytes outside the narrower range of the lead byte just before them, and a
    // narrow lead in the last byte, whose second byte is in the next block.
    std::uint64_t narrow = 0;
    std::uint64_t last_narrow = 0;
    if (needs_two != 0) {
      const std::uint64_t e0 = equal(0xE0);
      const std::uint64_t ed = equal(0xED);
      const std::uint64_t f0 = equal(0xF0);
      const std::uint64_t f4 = equal(0xF4);
      const std::uint64_t below_90 = below(0x90);
      const std::uint64_t below_a0 = below(0xA0);
      narrow = (e0 << 1 & below_a0) | (ed << 1 & ~below_a0) | (f0 << 1 & below_90) |
               (f4 << 1 & ~below_90);
      last_narrow = (e0 | ed | f0 | f4) & std::uint64_t{1} << 63;
    }
    for (;;) {
      const std::uint64_t from = at < kBlock ? ~std::uint64_t{0} << at : 0;
      const std::uint64_t required =
          (needs_one & from) << 1 | (needs_two & from) << 2 | (lead4 & from) << 3 | carried;
      const std::uint64_t wrong =
          from & (never | (required ^ continuation) | (narrow & from << 1) | last_narrow);
      if (wrong == 0) {
        break;
      }
      const std::size_t broken = static_cast<std::size_t>(__builtin_ctzll(wrong));
      // The last character that starts before the broken byte is whole or cut short by it.
      const std::uint64_t starts = ~continuation & from & ((std::uint64_t{1} << broken) - 1);
      std::size_t cut_start = i + broken;
      if (starts != 0) {
        const std::size_t start = 63 - static_cast<std::size_t>(__builtin_clzll(starts));
        const std::size_t length =
            1 + (needs_one >> start & 1) + (needs_two >> start & 1) + (lead4 >> start & 1);
        if (start + length > broken) {
          cut_start = i + start;
        }
      } else if ((carried >> broken & 1) != 0) {
        cut_start = pending;
      }
      carried = 0;
      if (cut_start != i + broken) {
        if (!add_error(errors, growth, cut_start, i + broken - cut_start, max_errors)) {
          return growth;
        }
        at = broken;
        continue;
      }
      // The broken byte itself starts the error, or is a narrow lead to be read in full.
      const Sequence sequence = next_sequence(p + i + broken, n - i - broken);
      if (!sequence.valid && !add_error(errors, growth, i + broken, sequence.length, max_errors)) {
        return growth;
      }
      at = broken + sequence.length;
    }
    if (at < kBlock) {
      const std::uint64_t from = ~std::uint64_t{0} << at;
      carried = (needs_one & from) >> 63 | (needs_two & from) >> 62 | (lead4 & from) >> 61;
      if (carried != 0) {
        pending = i + 63 - static_cast<std::size_t>(__builtin_clzll(~continuation & from));
      }
      at = 0;
    } else {
      at -= kBlock;
    }
    i += kBlock;
  }
  return find_errors_one_by_one(bytes, carried != 0 ? pending : i + at, growth, max_errors, errors);
}

#else

std::size_t find_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                        ErrorList& errors) {
  return find_errors_one_by_one(bytes, valid, 0, max_errors, errors);
}

#endif

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const BlockStop stop = skip_valid_blocks(p, i, n);
    i = stop.resume;
    const std::size_t until = stop.until;
    while (i < until) {
      const unsigned char lead = p[i];
      if (lead < 0x80) {
        ++i;
      } else if (lead >= 0xC2 && lead <= 0xDF) {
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

std::size_t utf8_cut(std::string_view bytes, std::size_t at) noexcept {
  if (at >= bytes.size()) {
    return bytes.size();
  }
  // Only a continuation byte (10xxxxxx) can extend what came before it, and no character or
  // subpart is longer than four bytes: past three continuation bytes, `at` starts a new one.
  for (std::size_t back = 0; back <= 3 && back <= at; ++back) {
    if ((static_cast<unsigned char>(bytes[at - back]) & 0xC0) != 0x80) {
      return at - back;
    }
  }
  return at;
}

void Utf8PrefixCheck::update(std::string_view bytes) noexcept {
  if (valid_ > bytes.size()) {
    valid_ = 0;
  }
  // A prefix that stopped short of the end stopped at an ill-formed byte or at a character
  // still cut off; checking from there settles which.
  valid_ += valid_utf8_prefix(bytes.substr(valid_));
}

Utf8Text Utf8Text::decode_lossy(ByteBuffer&& bytes) {
  return decode_lossy(std::move(bytes), 0);
}

Utf8Text Utf8Text::decode_lossy(ByteBuffer&& bytes, std::size_t known_valid) {
  // Taken over in either case, so the caller's buffer is always left empty and a rewritten
  // input is freed as soon as its text is built.
  ByteBuffer input = std::move(bytes);
  if (known_valid > input.size()) {
    known_valid = 0;
  }
  const std::size_t valid = known_valid + valid_utf8_prefix(input.view().substr(known_valid));
  if (valid == input.size()) {
    return Utf8Text(std::move(input));
  }
  // A capture can be hundreds of MiB: rather than building a second copy, the buffer is grown
  // by what the replacements add and the text is rewritten in place, from the back, so that
  // only the bytes after an error move. Past a few errors per line the list of them would cost
  // more than a copy does.
  ErrorList errors;
  const std::size_t max_errors = input.size() / 8 + 16;
  errors.reserve(max_errors + 1);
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
  for (std::size_t index = errors.size(); index-- > 0;) {
    const std::size_t at = errors.position(index);
    const std::size_t run_start = at + errors.length(index);
    const std::size_t run_length = source_end - run_start;
    target_end -= run_length;
    if (target_end != run_start) {
      move_up(data + target_end, data + run_start, run_length);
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
