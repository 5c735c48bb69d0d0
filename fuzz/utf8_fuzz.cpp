// Fuzzes lossy UTF-8 decoding against two references written here from first principles: a
// validator that decodes scalar values arithmetically, and a decoder that walks the table of
// well-formed byte sequences one byte at a time. The two references also check each other.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/byte_buffer.hpp"
#include "platform/core/utf8.hpp"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Stops the run so that libFuzzer saves the input; the message names the broken property.
void check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "utf8_fuzz: property violated: %s\n", property);
    std::abort();
  }
}

// Length of the longest well-formed prefix, by decoding each scalar value and rejecting
// overlong forms, surrogates and values past U+10FFFF.
std::size_t reference_valid_prefix(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      smallest = 0x10000;
    } else {
      return i;
    }
    if (n - i < length) {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return i;
      }
      value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return i;
    }
    i += length;
  }
  return n;
}

struct ByteRange {
  unsigned char low;
  unsigned char high;
};

// One row of the table of well-formed UTF-8 byte sequences: the lead byte's range, then the
// range of each byte after it.
struct WellFormedRow {
  ByteRange lead;
  std::size_t trailing;
  ByteRange next[3];
};

constexpr ByteRange kTail = {0x80, 0xBF};
constexpr WellFormedRow kWellFormed[] = {
    {{0x00, 0x7F}, 0, {}},
    {{0xC2, 0xDF}, 1, {kTail}},
    {{0xE0, 0xE0}, 2, {{0xA0, 0xBF}, kTail}},
    {{0xE1, 0xEC}, 2, {kTail, kTail}},
    {{0xED, 0xED}, 2, {{0x80, 0x9F}, kTail}},
    {{0xEE, 0xEF}, 2, {kTail, kTail}},
    {{0xF0, 0xF0}, 3, {{0x90, 0xBF}, kTail, kTail}},
    {{0xF1, 0xF3}, 3, {kTail, kTail, kTail}},
    {{0xF4, 0xF4}, 3, {{0x80, 0x8F}, kTail, kTail}},
};

bool in_range(char byte, ByteRange range) {
  const auto b = static_cast<unsigned char>(byte);
  return b >= range.low && b <= range.high;
}

struct ReferenceDecoding {
  std::string text;
  std::size_t first_invalid;  // where the first replacement came from; the size when none
};

// Substitution of maximal subparts: an ill-formed stretch is replaced one maximal subpart at a
// time, the subpart being the longest start of some well-formed sequence, or else one byte.
ReferenceDecoding reference_decode(std::string_view bytes) {
  ReferenceDecoding result{{}, bytes.size()};
  std::size_t i = 0;
  while (i < bytes.size()) {
    const WellFormedRow* row = nullptr;
    for (const WellFormedRow& candidate : kWellFormed) {
      if (in_range(bytes[i], candidate.lead)) {
        row = &candidate;
      }
    }
    std::size_t matched = 0;
    if (row != nullptr) {
      while (matched < row->trailing && i + 1 + matched < bytes.size() &&
             in_range(bytes[i + 1 + matched], row->next[matched])) {
        ++matched;
      }
    }
    if (row != nullptr && matched == row->trailing) {
      result.text.append(bytes.substr(i, 1 + matched));
    } else {
      result.text.append(kReplacement);
      if (result.first_invalid == bytes.size()) {
        result.first_invalid = i;
      }
    }
    i += 1 + matched;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ReferenceDecoding expected = reference_decode(input);
  const std::size_t valid_prefix = reference_valid_prefix(input);
  const bool valid = valid_prefix == input.size();

  check(expected.first_invalid == valid_prefix,
        "the two references disagree on where the input stops being well-formed");
  check(reference_valid_prefix(expected.text) == expected.text.size(),
        "the reference decoder's output is well-formed");

  const std::string decoded = platform::decode_utf8_lossy(input);
  check(reference_valid_prefix(decoded) == decoded.size(),
        "decode_utf8_lossy output is well-formed");
  check(!valid || decoded == input, "decode_utf8_lossy returns valid input unchanged");
  check(decoded == expected.text,
        "decode_utf8_lossy replaces exactly the maximal subparts the reference replaces");

  check(platform::valid_utf8_prefix(input) == valid_prefix,
        "valid_utf8_prefix is the longest well-formed prefix");
  check(platform::is_valid_utf8(input) == valid, "is_valid_utf8 agrees with the reference");

  // Appending leaves what is already there alone, even when it is not well-formed itself.
  const std::string existing = "x\xE2\x82";
  std::string appended = existing;
  platform::append_utf8_lossy(appended, input);
  check(appended == existing + expected.text, "append_utf8_lossy appends the decoding");

  const platform::Utf8Text from_view = platform::Utf8Text::decode_lossy(input);
  check(from_view.view() == expected.text, "Utf8Text::decode_lossy(string_view) decodes");
  check(from_view.size() == expected.text.size() && from_view.empty() == expected.text.empty(),
        "Utf8Text size and empty agree with its bytes");

  platform::ByteBuffer buffer(input);
  const char* original = buffer.data();
  const platform::Utf8Text from_buffer = platform::Utf8Text::decode_lossy(std::move(buffer));
  check(from_buffer.view() == from_view.view(),
        "Utf8Text::decode_lossy(ByteBuffer&&) gives the string_view version's bytes");
  check(!valid || input.empty() || from_buffer.view().data() == original,
        "Utf8Text::decode_lossy(ByteBuffer&&) adopts valid input without a copy");
  return 0;
}
