/*
 * Splits text into lines and picks out the first line that holds two given texts.
 * find_envelope_line searches for the marker, widens each hit to its line through line_around and
 * tests that line for the tag name. LineCursor walks separately, keeping the unread remainder.
 * Both hand out views into the caller's text, which must outlive them.
 */
#include "support/envelope.hpp"

#include <new>
#include <string>

#include "platform/core/byte_search.hpp"
#include "support/fail.hpp"

namespace suite {
namespace {

// The line around position `at`, without its terminator.
std::string_view line_around(std::string_view text, std::size_t at) noexcept {
  // At 0, `at - 1` would wrap round and make rfind search the whole text. In "ab\ncd" with `at` 3,
  // the LF at 2 gives begin 3.
  const std::size_t previous_lf = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t begin = previous_lf == std::string_view::npos ? 0 : previous_lf + 1;
  const std::size_t lf = text.find('\n', at);
  if (lf == std::string_view::npos) {
    return text.substr(begin);
  }
  std::size_t end = lf;
  if (end > begin && text[end - 1] == '\r') {
    --end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool LineCursor::next(std::string_view& line) noexcept {
  if (rest_.empty()) {
    return false;
  }
  const std::size_t lf = rest_.find('\n');
  if (lf == std::string_view::npos) {
    line = rest_;
    rest_ = {};
    return true;
  }
  line = rest_.substr(0, lf);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Counts from the LF, so a dropped CR goes too: "a\r\nb" yields "a" and leaves "b".
  rest_.remove_prefix(lf + 1);
  return true;
}

std::string_view find_envelope_line(std::string_view stdout_text, std::string_view stderr_text) {
  // Rather than walking every line, jump from one envelope marker to the next: only the lines
  // that hold the marker can qualify, and a marker never spans a line break.
  std::size_t from = 0;
  while (from < stdout_text.size()) {
    const std::size_t at = platform::find_bytes(stdout_text, kEnvelopeMarker, from);
    if (at == std::string_view::npos) {
      break;
    }
    const std::string_view line = line_around(stdout_text, at);
    if (contains(line, kAutoPickTagName)) {
      return line;
    }
    const std::size_t lf = stdout_text.find('\n', at);
    if (lf == std::string_view::npos) {
      break;
    }
    from = lf + 1;
  }
  constexpr std::string_view kHeadline =
      "expected stdout to contain a hookSpecificOutput line with <vtl-live-auto-pick>; got "
      "stdout:\n";
  std::string message;
  try {
    message += kHeadline;
    message += stdout_text;
    message += "\nstderr:\n";
    message += stderr_text;
  } catch (const std::bad_alloc&) {
    // Frees the partial text first, since fail_without_output allocates a message of its own; it
    // throws, so control never reaches the fail below.
    message = std::string();
    fail_without_output(kHeadline);
  }
  fail(std::move(message));
}

}  // namespace suite
