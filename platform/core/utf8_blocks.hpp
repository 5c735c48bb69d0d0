#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The hot decoding step must be inlined into each of its loops; each compiler says so its own way.
#if defined(_MSC_VER)
#define APICK_ALWAYS_INLINE __forceinline
#else
#define APICK_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// What the validity check (utf8.cpp) and the error search (utf8_errors.cpp) share: the table of
// well-formed sequences, read one sequence or one 64-byte block at a time. Internal to those two.
namespace platform::detail {

// Whole blocks are classified at once.
inline constexpr std::size_t kBlock = 64;

// How far ahead of the bytes it works on a pass over a long text asks for the ones it will need.
inline constexpr std::size_t kPrefetchDistance = 512;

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

// What a lead byte asks of the sequence it starts: its length (0 for a byte that starts none)
// and the range its second byte must lie in; every later byte is a plain continuation byte.
struct LeadRule {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

// The second byte's range depends on the lead byte; that is what rules out overlong forms (E0,
// F0), surrogates (ED) and values past U+10FFFF (F4). ASCII is a sequence of its own, of 1.
APICK_ALWAYS_INLINE constexpr LeadRule lead_rule(unsigned char lead) noexcept {
  LeadRule rule{0, 0x80, 0xBF};
  if (lead < 0x80) {
    rule.length = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    rule.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    rule.length = 3;
    if (lead == 0xE0) {
      rule.low = 0xA0;
    } else if (lead == 0xED) {
      rule.high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    rule.length = 4;
    if (lead == 0xF0) {
      rule.low = 0x90;
    } else if (lead == 0xF4) {
      rule.high = 0x8F;
    }
  }
  // 80..C1 and F5..FF never start a character.
  return rule;
}

// The sequence at the start of `p` (n >= 1 bytes), read by the table of well-formed byte
// sequences (lead_rule).
APICK_ALWAYS_INLINE Sequence next_sequence(const unsigned char* p, std::size_t n) noexcept {
  if (p[0] < 0x80) {
    return {1, true};
  }
  const LeadRule rule = lead_rule(p[0]);
  if (rule.length == 0) {
    return {1, false};
  }
  const std::size_t length = rule.length;
  unsigned char low = rule.low;
  unsigned char high = rule.high;
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n || p[i] < low || p[i] > high) {
      return {i, false};
    }
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

#if defined(__SSE2__)

// A 64-byte block, as four vectors.
struct Block {
  __m128i a;
  __m128i b;
  __m128i c;
  __m128i d;
};

// The 64 bytes at `p`, which need not be aligned.
APICK_ALWAYS_INLINE Block load_block(const unsigned char* p) noexcept {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))};
}

// True when every byte of the block is ASCII.
APICK_ALWAYS_INLINE bool all_ascii(const Block& block) noexcept {
  return _mm_movemask_epi8(
             _mm_or_si128(_mm_or_si128(block.a, block.b), _mm_or_si128(block.c, block.d))) == 0;
}

// One bit per byte of the block: bit k set where byte k has its high bit set.
APICK_ALWAYS_INLINE std::uint64_t bits_of(__m128i a, __m128i b, __m128i c, __m128i d) noexcept {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
         static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
}

// The bits of the block's bytes below `limit`, compared as signed chars, so that every byte
// from 80 up sorts below every ASCII byte.
APICK_ALWAYS_INLINE std::uint64_t bytes_below(const Block& block, unsigned char limit) noexcept {
  const __m128i l = _mm_set1_epi8(static_cast<char>(limit));
  return bits_of(_mm_cmplt_epi8(block.a, l), _mm_cmplt_epi8(block.b, l), _mm_cmplt_epi8(block.c, l),
                 _mm_cmplt_epi8(block.d, l));
}

// The bits of the block's bytes equal to `value`.
APICK_ALWAYS_INLINE std::uint64_t bytes_equal(const Block& block, unsigned char value) noexcept {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  return bits_of(_mm_cmpeq_epi8(block.a, v), _mm_cmpeq_epi8(block.b, v), _mm_cmpeq_epi8(block.c, v),
                 _mm_cmpeq_epi8(block.d, v));
}

// Each byte of a block by its class in the table of well-formed sequences, one bit per byte.
struct ByteClasses {
  // 80..BF: can only belong to the sequence before it.
  std::uint64_t continuation;
  // 80..C1.
  std::uint64_t below_c2;
  // C2..F4, E0..F4 and F0..F4: leads that call for at least one, two and three more bytes.
  std::uint64_t needs_one;
  std::uint64_t needs_two;
  std::uint64_t lead4;
  // C0, C1 and F5..FF, which are never well-formed.
  std::uint64_t never;
};

// The classes of the block's bytes. Compared as signed values, the lead byte classes are ranges
// below a limit: 80..BF continuation, C2..DF, E0..EF and F0..F4 leads of two, three and four
// bytes.
APICK_ALWAYS_INLINE ByteClasses classify(const Block& block) noexcept {
  const std::uint64_t high = bits_of(block.a, block.b, block.c, block.d);
  const std::uint64_t continuation = bytes_below(block, 0xC0);
  const std::uint64_t below_c2 = bytes_below(block, 0xC2);
  const std::uint64_t below_e0 = bytes_below(block, 0xE0);
  const std::uint64_t below_f0 = bytes_below(block, 0xF0);
  const std::uint64_t below_f5 = bytes_below(block, 0xF5);
  return {continuation,         below_c2,
          below_f5 & ~below_c2, below_f5 & ~below_e0,
          below_f5 & ~below_f0, (high & ~below_f5) | (below_c2 & ~continuation)};
}

// The leads whose second byte has a narrower range (E0, ED, F0, F4) and what that range needs.
struct NarrowLeads {
  std::uint64_t e0;
  std::uint64_t ed;
  std::uint64_t f0;
  std::uint64_t f4;
  std::uint64_t below_90;
  std::uint64_t below_a0;

  std::uint64_t any() const noexcept { return e0 | ed | f0 | f4; }

  // The second bytes outside the range their lead allows; `lead_before` is the byte before the
  // block when that is such a lead (its second byte is then the block's first), else 0.
  std::uint64_t out_of_range(unsigned char lead_before) const noexcept {
    const std::uint64_t before_e0 = lead_before == 0xE0;
    const std::uint64_t before_ed = lead_before == 0xED;
    const std::uint64_t before_f0 = lead_before == 0xF0;
    const std::uint64_t before_f4 = lead_before == 0xF4;
    return ((e0 << 1 | before_e0) & below_a0) | ((ed << 1 | before_ed) & ~below_a0) |
           ((f0 << 1 | before_f0) & below_90) | ((f4 << 1 | before_f4) & ~below_90);
  }
};

// The narrow leads of the block; only worth asking where it has a lead of three or four bytes.
APICK_ALWAYS_INLINE NarrowLeads narrow_leads(const Block& block) noexcept {
  return {bytes_equal(block, 0xE0), bytes_equal(block, 0xED), bytes_equal(block, 0xF0),
          bytes_equal(block, 0xF4), bytes_below(block, 0x90), bytes_below(block, 0xA0)};
}

#endif

}  // namespace platform::detail
