#include "platform/core/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/byte_search.hpp"
#include "platform/core/utf8_blocks.hpp"
#include "platform/core/utf8_errors.hpp"

namespace platform {
namespace {

using detail::kBlock;
using detail::kPrefetchDistance;
using detail::next_sequence;
using detail::Sequence;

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

// Whole blocks are checked at once; a block that holds an ill-formed byte (or anything the block
// check leaves to the byte-by-byte one) is then gone through byte by byte. Where the byte-by-byte
// check takes over from the block check: from `resume`, a character start, until it has passed
// `until`.
struct BlockStop {
  std::size_t resume;
  std::size_t until;
};

#if defined(__SSE2__)

// Skips whole 64-byte blocks of well-formed text from `i`, which starts a character, up to the
// first block that holds an ill-formed byte; the byte-by-byte check then takes over a few bytes
// before the first byte there that broke a rule, and after the last whole block.
//
// A block is well-formed when it has no byte that never is, its continuation bytes are exactly
// those that its lead bytes (and the previous block's last ones) call for, and no second byte
// after E0, ED, F0 or F4 is out of the narrower range those allow.
BlockStop skip_valid_blocks(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  const std::size_t begin = i;
  // Continuation bytes that the end of the previous block calls for at the start of this one.
  std::uint64_t carried = 0;
  // The first byte in the stopping block that broke a rule, as an offset into it.
  std::size_t broken = kBlock;
  while (n - i >= kBlock) {
    const detail::Block block = detail::load_block(p + i);
    if (detail::all_ascii(block)) {
      // All ASCII, which most output is.
      if (carried != 0) {
        broken = 0;
        break;
      }
      i += kBlock;
      continue;
    }
    const detail::ByteClasses classes = detail::classify(block);
    const std::uint64_t required =
        classes.needs_one << 1 | classes.needs_two << 2 | classes.lead4 << 3 | carried;
    std::uint64_t wrong = classes.never | (required ^ classes.continuation);
    if (classes.needs_two != 0) {
      const detail::NarrowLeads narrow = detail::narrow_leads(block);
      wrong |= narrow.out_of_range(0);
      // A narrow lead in the last byte has its second byte in the next block: left to the
      // byte-by-byte check.
      wrong |= narrow.any() & std::uint64_t{1} << 63;
    }
    if (wrong != 0) {
      broken = static_cast<std::size_t>(std::countr_zero(wrong));
      break;
    }
    carried = classes.needs_one >> 63 | classes.needs_two >> 62 | classes.lead4 >> 61;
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

// Runs between errors up to this long are moved as one fixed-size window.
constexpr std::size_t kWindow = 64;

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
    const detail::LeadRule rule = detail::lead_rule(lead);
    const std::size_t length = rule.length;
    if (length == 0) {
      return 0;
    }
    if (back >= length) {
      return 0;
    }
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      if (second < rule.low || second > rule.high) {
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
  detail::Utf8ErrorList errors;
  const std::size_t max_errors = input.size() / 8 + 16;
  errors.reserve(max_errors + 1);
  const std::size_t growth = detail::find_utf8_errors(input.view(), valid, max_errors, errors);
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
      detail::prefetch_for_read(data + run_start - kPrefetchDistance);
      detail::prefetch_for_write(data + target_end - kPrefetchDistance);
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
