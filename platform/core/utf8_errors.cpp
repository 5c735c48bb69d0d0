// Finding the ill-formed subparts of a text that the validity check found to be wrong somewhere,
// for the rewrite in Utf8Text::decode_lossy.

#include "platform/core/utf8_errors.hpp"

#include <bit>

#include "platform/core/utf8.hpp"
#include "platform/core/utf8_blocks.hpp"

namespace platform::detail {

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
std::size_t find_utf8_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                             Utf8ErrorList& errors) {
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
    const unsigned char* at_block = p + i;
    if (n - i > kPrefetchDistance) {
      prefetch_for_read(at_block + kPrefetchDistance);
    }
    const bool final_block = n - i < kBlock;
    if (final_block) {
      // The rest of the text, and zeros after it, which are ASCII and so close anything open.
      std::memset(last, 0, sizeof last);
      std::memcpy(last, p + i, n - i);
      at_block = last;
    }
    const Block block = load_block(at_block);
    const std::uint64_t open = (prev_needs_one | prev_second | prev_third) >> 61;
    if (open == 0 && all_ascii(block)) {
      // All ASCII, with nothing open before it: no errors, and nothing left open.
      if (final_block) {
        break;
      }
      prev_needs_one = prev_needs_two = prev_lead4 = prev_narrow_lead = 0;
      prev_second = prev_third = 0;
      continue;
    }
    // The mask `m` moved `k` bytes later, the previous block's last bits shifted in.
    auto later = [](std::uint64_t m, std::uint64_t prev, unsigned k) noexcept {
      return m << k | prev >> (64 - k);
    };
    const ByteClasses classes = classify(block);
    const std::uint64_t continuation = classes.continuation;
    const std::uint64_t needs_one = classes.needs_one;
    const std::uint64_t needs_two = classes.needs_two;
    const std::uint64_t lead4 = classes.lead4;
    // Leads whose second byte has a narrower range, and second bytes outside it.
    std::uint64_t narrow_lead = 0;
    std::uint64_t out_of_range = 0;
    if ((needs_two | (prev_narrow_lead >> 63)) != 0) {
      const NarrowLeads narrow = narrow_leads(block);
      narrow_lead = narrow.any();
      out_of_range = narrow.out_of_range(prev_narrow_lead >> 63 ? p[i - 1] : 0);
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
    const std::uint64_t alone = (continuation & loose) | classes.never;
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
      const std::uint64_t cut = Utf8ErrorList::entry_of(i + at - length, length);
      std::memcpy(room + listed * sizeof cut, &cut, sizeof cut);
      listed += is_cut;
      const std::uint64_t own = Utf8ErrorList::entry_of(i + at, 1);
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

namespace {

// Lists one error and counts what replacing it adds.
void add_error(Utf8ErrorList& errors, std::size_t& growth, std::size_t position,
               std::size_t length) {
  errors.push(position, length);
  growth += kReplacementCharacter.size() - length;
}

}  // namespace

// Without vector instructions the errors are found one by one, and the well-formed text
// between them skipped with valid_utf8_prefix.
std::size_t find_utf8_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                             Utf8ErrorList& errors) {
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

}  // namespace platform::detail
