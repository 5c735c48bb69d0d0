/*
 * Converts between UTF-8 and UTF-16 by way of code points, in plain loops rather than system
 * calls. Both ways into UTF-16 check the text first and then share one decoder that does no
 * checking of its own. The way back decodes, pairs surrogates and replaces lone ones in a single
 * pass. The escaped form of bad text is built here too, since the error for refused input has to
 * show it.
 */
#include "platform/windows/utf16.hpp"

#include <cstdint>

#include "platform/core/error.hpp"
#include "platform/core/utf8.hpp"

namespace platform::windows {
namespace {

static_assert(sizeof(wchar_t) == 2, "Windows' wide characters are UTF-16 code units");

bool is_high_surrogate(std::uint32_t unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) noexcept {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The lead byte holds the length mark and the top bits, each later byte six more bits. U+00E9
// gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. A surrogate must not be passed in, as it would
// come out as three bytes that are not UTF-8.
void append_code_point(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Converts well-formed UTF-8 (checked by the caller).
std::wstring convert_valid(std::string_view text) {
  std::wstring out;
  // Enough for any input: one to three bytes become one unit, and four bytes become two.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    std::uint32_t code_point = *p;
    int continuation = 0;
    if (code_point >= 0xF0) {
      code_point &= 0x07;
      continuation = 3;
    } else if (code_point >= 0xE0) {
      code_point &= 0x0F;
      continuation = 2;
    } else if (code_point >= 0xC0) {
      code_point &= 0x1F;
      continuation = 1;
    }
    ++p;
    // There is no check against end because well-formed text has all the continuation bytes its
    // lead byte announces.
    for (; continuation > 0; --continuation) {
      code_point = code_point << 6 | (*p++ & 0x3F);
    }
    // U+1F600 leaves 0xF600 after the subtraction; its top ten bits (0x3D) give 0xD83D and its low
    // ten (0x200) give 0xDE00.
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out += static_cast<wchar_t>(0xD800 | code_point >> 10);
      out += static_cast<wchar_t>(0xDC00 | (code_point & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code_point);
    }
  }
  return out;
}

}  // namespace

std::optional<std::wstring> try_to_utf16(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::nullopt;
  }
  return convert_valid(text);
}

std::wstring to_utf16(std::string_view text, std::string operation) {
  // The length of the valid prefix is also the offset of the first bad byte, which the message
  // reports.
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid != text.size()) {
    throw Error(ErrorKind::kInvalidInput, std::move(operation), printable_utf8(text),
                "not valid UTF-8 (byte " + std::to_string(valid) + ")");
  }
  return convert_valid(text);
}

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    if (is_high_surrogate(unit) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<std::uint16_t>(text[i + 1]))) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[++i]);
      append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      // Only this unit is consumed, so a high surrogate followed by a proper pair costs one
      // replacement and the pair still decodes.
      out += kReplacementCharacter;
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

bool is_valid_utf16(std::wstring_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    if (is_high_surrogate(unit) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<std::uint16_t>(text[i + 1]))) {
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      return false;
    }
  }
  return true;
}

std::string printable_utf8(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each round copies the valid prefix and then escapes a single byte, so the text shrinks even
  // when the prefix is empty.
  while (!text.empty()) {
    const std::size_t valid = valid_utf8_prefix(text);
    for (const char c : text.substr(0, valid)) {
      if (c == '\0') {
        out += "\\0";
      } else {
        out += c;
      }
    }
    text.remove_prefix(valid);
    if (!text.empty()) {
      // Unsigned, because a negative char shifted right would index before the start of kHex.
      const auto byte = static_cast<unsigned char>(text.front());
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace platform::windows
