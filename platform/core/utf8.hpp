#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/byte_buffer.hpp"

namespace platform {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// True when all of `bytes` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_utf8_prefix(bytes) == bytes.size();
}

// Appends `bytes` to `out`, each maximal ill-formed subpart replaced by one U+FFFD (the Unicode
// Standard's "substitution of maximal subparts"); well-formed sequences pass through unchanged.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// `bytes` decoded as UTF-8 the same way.
std::string decode_utf8_lossy(std::string_view bytes);

// A place at or at most three bytes before `at` (clamped to the size) where `bytes` can be cut
// into two pieces that, decoded each on its own as above, give the same text as the whole:
// never inside a character or an ill-formed subpart. Lets long text be written in pieces.
std::size_t utf8_cut(std::string_view bytes, std::size_t at) noexcept;

// Decodes UTF-8 that arrives in pieces cut anywhere, as decode_utf8_lossy would decode the
// pieces joined: a character cut off at the end of one piece is held back until the next one
// completes it (or shows that it never will).
class Utf8Pieces {
 public:
  // The text of what was held back and `bytes`, but for a character cut off at their end, which
  // is held back (three bytes at most).
  std::string take(std::string_view bytes);
  // What is held back, as decoding would end it: one U+FFFD, or nothing when nothing is held.
  // Nothing is held afterwards.
  std::string finish();

 private:
  std::string held_;
};

// The well-formed prefix of a buffer that is filled piece by piece, checked as each piece
// arrives, while it is still in cache, instead of in a second pass over the whole.
class Utf8PrefixCheck {
 public:
  // Checks what `bytes` gained since the last call; `bytes` is the whole buffer so far, which
  // may only have grown at its end.
  void update(std::string_view bytes) noexcept;

  // Length of the longest well-formed prefix of the bytes last passed to update().
  std::size_t valid() const noexcept { return valid_; }

 private:
  std::size_t valid_ = 0;
};

// Text known to be well-formed UTF-8, owning its bytes. Copying is deleted; a move leaves the
// source empty.
class Utf8Text {
 public:
  Utf8Text() noexcept = default;

  // Decodes `bytes` as decode_utf8_lossy does. Valid input is adopted as it stands, without a
  // copy; only input that needs replacements is rewritten.
  static Utf8Text decode_lossy(ByteBuffer&& bytes);
  // The same, for bytes whose first `known_valid` bytes the caller has already found to be
  // well-formed (with valid_utf8_prefix or Utf8PrefixCheck), so that they are not read again.
  static Utf8Text decode_lossy(ByteBuffer&& bytes, std::size_t known_valid);
  static Utf8Text decode_lossy(std::string_view bytes);

  Utf8Text(Utf8Text&&) noexcept = default;
  Utf8Text& operator=(Utf8Text&&) noexcept = default;

  std::string_view view() const noexcept { return bytes_.view(); }
  std::string str() const { return std::string(bytes_.view()); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  bool contains(std::string_view needle) const noexcept;

 private:
  explicit Utf8Text(ByteBuffer bytes) noexcept : bytes_(std::move(bytes)) {}

  ByteBuffer bytes_;
};

}  // namespace platform
