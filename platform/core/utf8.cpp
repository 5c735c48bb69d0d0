#include "platform/core/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/core/byte_search.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The hot decoding step must be inlined into each of its loops; each compiler says so its own way.
#if defined(_MSC_VER)
#define APICK_ALWAYS_INLINE __forceinline
#else
#define APICK_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace platform {
namespace {

// Asks the processor to fetch memory that is about to be read (or written); only a hint, so a
// compiler without a way to say it goes without.
inline void prefetch_for_read(const void* at) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(at);
#else
  static_cast<void>(at);
#endif
}

inline void prefetch_for_write(const void* at) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(at, 1);
#else
  static_cast<void>(at);
#endif
}

// One step through the input: either a whole well-formed character, or the maximal subpart of
// an ill-formed one (the longest start of a well-formed sequence, at least one byte).
struct Sequence {
  std::size_t length;
  bool valid;
};

// Reads the sequence at the start of `p` (n >= 1 bytes) by the table of well-formed byte
// sequences. The second byte's range depends on the lead byte; that is what rules out
// overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
APICK_ALWAYS_INLINE Sequence next_sequence(const unsigned char* p, std::size_t n) noexcept {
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

// The bits of the block's bytes (as signed chars, so 0x80 and above come before ASCII) below
// `limit`, and equal to `value`.
std::uint64_t bytes_below(__m128i a, __m128i b, __m128i c, __m128i d,
                          unsigned char limit) noexcept {
  const __m128i l = _mm_set1_epi8(static_cast<char>(limit));
  return bits_of(_mm_cmplt_epi8(a, l), _mm_cmplt_epi8(b, l), _mm_cmplt_epi8(c, l),
                 _mm_cmplt_epi8(d, l));
}

std::uint64_t bytes_equal(__m128i a, __m128i b, __m128i c, __m128i d,
                          unsigned char value) noexcept {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  return bits_of(_mm_cmpeq_epi8(a, v), _mm_cmpeq_epi8(b, v), _mm_cmpeq_epi8(c, v),
                 _mm_cmpeq_epi8(d, v));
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
    auto below = [&](unsigned char limit) noexcept { return bytes_below(a, b, c, d, limit); };
    auto equal = [&](unsigned char value) noexcept { return bytes_equal(a, b, c, d, value); };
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
      broken = static_cast<std::size_t>(std::countr_zero(wrong));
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
    const std::uint64_t entry = entry_of(position, length);
    // Room reserved ahead is taken without another call into the buffer.
    char* room = entries_.capacity() - entries_.size() >= sizeof entry
                     ? entries_.data() + entries_.size()
                     : entries_.prepare(sizeof entry);
    std::memcpy(room, &entry, sizeof entry);
    entries_.commit(sizeof entry);
  }

  // Where at least `count` more entries can be written, to be counted with added().
  char* room(std::size_t count) {
    const std::size_t bytes = count * sizeof(std::uint64_t);
    return entries_.capacity() - entries_.size() >= bytes ? entries_.data() + entries_.size()
                                                          : entries_.prepare(bytes);
  }
  // Counts `count` entries written at room() as listed.
  void added(std::size_t count) noexcept { entries_.commit(count * sizeof(std::uint64_t)); }

  // An entry as room() takes it.
  static std::uint64_t entry_of(std::size_t position, std::size_t length) noexcept {
    const std::uint64_t wide = position;
    return wide << 2 | length;
  }

  std::size_t size() const noexcept { return entries_.size() / sizeof(std::uint64_t); }
  // Each entry was made from a std::size_t position, so it fits one again (std::size_t is
  // std::uint64_t on every target we build for, where a cast would be one to the same type).
  std::size_t position(std::size_t index) const noexcept { return entry(index) >> 2; }
  std::size_t length(std::size_t index) const noexcept { return entry(index) & 3; }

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

// How far ahead of the bytes it works on the rewrite asks for the ones it will need.
constexpr std::size_t kPrefetchDistance = 512;
// Runs between errors up to this long are moved as one fixed-size window.
constexpr std::size_t kWindow = 64;

#if defined(__SSE2__)

// Text that is wrong every few dozen bytes has an error in nearly every block, so each block is
// classified once by masks and its errors are read off them, with no branch per byte and none
// per rule. What makes this possible: only a continuation byte (80..BF) can belong to the
// sequence before it, so every other byte starts a character or an ill-formed subpart of its
// own. A continuation byte belongs to the sequence before it when that sequence's lead still
// calls for it and, for a second byte, it lies in the range the lead allows; every continuation
// byte that does not is an error of one byte. A subpart that a lead starts ends wherever the next
// byte does not belong to it; it is an error when it ends short of what the lead calls for.
// The masks look back at most three bytes, so the last three of each block's are carried into
// the next; a block of zeros after the text ends whatever is still open there.
std::size_t find_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                        ErrorList& errors) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t growth = 0;
  // The previous block's masks, of which only the last three bits are read.
  std::uint64_t prev_needs_one = 0;
  std::uint64_t prev_needs_two = 0;
  std::uint64_t prev_lead4 = 0;
  std::uint64_t prev_narrow_lead = 0;
  std::uint64_t prev_second = 0;
  std::uint64_t prev_third = 0;
  alignas(16) unsigned char last[kBlock];
  for (std::size_t i = valid;; i += kBlock) {
    const unsigned char* block = p + i;
    if (n - i > kPrefetchDistance) {
      prefetch_for_read(block + kPrefetchDistance);
    }
    const bool final_block = n - i < kBlock;
    if (final_block) {
      // The rest of the text, and zeros after it, which are ASCII and so close anything open.
      std::memset(last, 0, sizeof last);
      std::memcpy(last, p + i, n - i);
      block = last;
    }
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48));
    const std::uint64_t open = (prev_needs_one | prev_second | prev_third) >> 61;
    if (open == 0 && _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      // All ASCII, with nothing open before it: no errors, and nothing left open.
      if (final_block) {
        break;
      }
      prev_needs_one = prev_needs_two = prev_lead4 = prev_narrow_lead = 0;
      prev_second = prev_third = 0;
      continue;
    }
    auto below = [&](unsigned char limit) noexcept { return bytes_below(a, b, c, d, limit); };
    auto equal = [&](unsigned char value) noexcept { return bytes_equal(a, b, c, d, value); };
    // The mask `m` moved `k` bytes later, the previous block's last bits shifted in.
    auto later = [](std::uint64_t m, std::uint64_t prev, unsigned k) noexcept {
      return m << k | prev >> (64 - k);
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
    // Leads whose second byte has a narrower range, and second bytes outside it.
    std::uint64_t narrow_lead = 0;
    std::uint64_t out_of_range = 0;
    if ((needs_two | (prev_narrow_lead >> 63)) != 0) {
      const std::uint64_t e0 = equal(0xE0);
      const std::uint64_t ed = equal(0xED);
      const std::uint64_t f0 = equal(0xF0);
      const std::uint64_t f4 = equal(0xF4);
      const std::uint64_t below_90 = below(0x90);
      const std::uint64_t below_a0 = below(0xA0);
      narrow_lead = e0 | ed | f0 | f4;
      const std::uint64_t prev_e0 = prev_narrow_lead >> 63 && p[i - 1] == 0xE0;
      const std::uint64_t prev_ed = prev_narrow_lead >> 63 && p[i - 1] == 0xED;
      const std::uint64_t prev_f0 = prev_narrow_lead >> 63 && p[i - 1] == 0xF0;
      const std::uint64_t prev_f4 = prev_narrow_lead >> 63 && p[i - 1] == 0xF4;
      out_of_range = ((e0 << 1 | prev_e0) & below_a0) | ((ed << 1 | prev_ed) & ~below_a0) |
                     ((f0 << 1 | prev_f0) & below_90) | ((f4 << 1 | prev_f4) & ~below_90);
    }
    // Continuation bytes that belong to the sequence before them, as its second, third and
    // fourth byte.
    const std::uint64_t second = continuation & later(needs_one, prev_needs_one, 1) & ~out_of_range;
    const std::uint64_t third =
        continuation & later(second, prev_second, 1) & later(needs_two, prev_needs_two, 2);
    const std::uint64_t fourth =
        continuation & later(third, prev_third, 1) & later(lead4, prev_lead4, 3);
    const std::uint64_t loose = ~(second | third | fourth);
    // Bytes after a subpart that ends short: after a lead of one byte, of two, or of three.
    const std::uint64_t short1 = loose & later(needs_one, prev_needs_one, 1);
    const std::uint64_t short2 =
        loose & later(second, prev_second, 1) & later(needs_two, prev_needs_two, 2);
    const std::uint64_t short3 = loose & later(third, prev_third, 1) & later(lead4, prev_lead4, 3);
    const std::uint64_t cut_short = short1 | short2 | short3;
    const std::uint64_t alone = (continuation & loose) | never;
    // At most two errors at each byte: a subpart cut short before it and the byte itself. Both
    // entries are written and kept or written over by what the masks say, since which of them
    // there are follows no pattern that branches could learn.
    char* room = errors.room(2 * kBlock);
    std::size_t listed = 0;
    for (std::uint64_t events = cut_short | alone; events != 0; events &= events - 1) {
      const unsigned at = static_cast<unsigned>(std::countr_zero(events));
      const std::size_t length = 1 + (short2 >> at & 1) + 2 * (short3 >> at & 1);
      const std::size_t is_cut = cut_short >> at & 1;
      const std::size_t is_alone = alone >> at & 1;
      const std::uint64_t cut = ErrorList::entry_of(i + at - length, length);
      std::memcpy(room + listed * sizeof cut, &cut, sizeof cut);
      listed += is_cut;
      const std::uint64_t own = ErrorList::entry_of(i + at, 1);
      std::memcpy(room + listed * sizeof own, &own, sizeof own);
      listed += is_alone;
      growth += is_cut * (kReplacementCharacter.size() - length) +
                is_alone * (kReplacementCharacter.size() - 1);
    }
    errors.added(listed);
    if (errors.size() > max_errors || final_block) {
      break;
    }
    prev_needs_one = needs_one;
    prev_needs_two = needs_two;
    prev_lead4 = lead4;
    prev_narrow_lead = narrow_lead;
    prev_second = second;
    prev_third = third;
  }
  return growth;
}

#else

// Lists one error and counts what replacing it adds.
void add_error(ErrorList& errors, std::size_t& growth, std::size_t position, std::size_t length) {
  errors.push(position, length);
  growth += kReplacementCharacter.size() - length;
}

// Without vector instructions the errors are found one by one, and the well-formed text
// between them skipped with valid_utf8_prefix.
std::size_t find_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                        ErrorList& errors) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t growth = 0;
  std::size_t pos = valid;
  while (pos < bytes.size() && errors.size() <= max_errors) {
    const Sequence sequence = next_sequence(p + pos, bytes.size() - pos);
    pos += sequence.length;
    if (sequence.valid) {
      pos += valid_utf8_prefix(bytes.substr(pos));
    } else {
      add_error(errors, growth, pos - sequence.length, sequence.length);
    }
  }
  return growth;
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

namespace {

// How many bytes at the end of `bytes` (none to three) begin a character that more bytes could
// still complete: a lead byte followed only by the continuation bytes that it allows.
std::size_t cut_off_character(std::string_view bytes) noexcept {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) {
      continue;
    }
    // The length the lead byte asks for, and the range its second byte must lie in, which
    // rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return 0;
    }
    if (back >= length) {
      return 0;
    }
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      if (second < low || second > high) {
        return 0;
      }
    }
    return back;
  }
  return 0;
}

}  // namespace

std::string Utf8Pieces::take(std::string_view bytes) {
  std::string joined;
  std::string_view whole = bytes;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    whole = joined;
  }
  const std::size_t cut = cut_off_character(whole);
  std::string text;
  append_utf8_lossy(text, whole.substr(0, whole.size() - cut));
  held_ = std::string(whole.substr(whole.size() - cut));
  return text;
}

std::string Utf8Pieces::finish() {
  std::string text;
  append_utf8_lossy(text, held_);
  held_.clear();
  return text;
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
    if (run_start >= kPrefetchDistance) {
      // The pass runs backwards, which the processor's own prefetching follows less well.
      prefetch_for_read(data + run_start - kPrefetchDistance);
      prefetch_for_write(data + target_end - kPrefetchDistance);
    }
    if (run_length <= kWindow && source_end >= kWindow && target_end - kWindow >= run_start) {
      // Most runs are short. The window of the bytes before the run's end is moved whole,
      // which costs no branch on its length: what it writes below the run's place is written
      // over later, and it reaches no byte before the run that is still to be moved.
      char window[kWindow];
      std::memcpy(window, data + source_end - kWindow, kWindow);
      std::memcpy(data + target_end - kWindow, window, kWindow);
      target_end -= run_length;
    } else {
      target_end -= run_length;
      if (target_end != run_start) {
        move_up(data + target_end, data + run_start, run_length);
      }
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
