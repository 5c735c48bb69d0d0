#pragma once

#include <string_view>

namespace suite {

// A line is the envelope line when it holds both of these, in any order.
inline constexpr std::string_view kEnvelopeMarker = "hookSpecificOutput";
// The auto-pick tag's name, without its angle brackets.
inline constexpr std::string_view kAutoPickTagName = "vtl-live-auto-pick";

// Walks a text line by line: each LF ends a line and is not part of it; one CR directly before
// that LF is dropped too; any other CR is text. What follows the last LF is a line only when it
// is not empty.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) noexcept : rest_(text) {}

  // Moves to the next line; false when there is none.
  bool next(std::string_view& line) noexcept;

 private:
  std::string_view rest_;
};

// The first line of `stdout_text` that holds kEnvelopeMarker and kAutoPickTagName, as a view
// into it without its line terminator. When there is none, fails the case with a message that
// shows both streams whole.
std::string_view find_envelope_line(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace suite
