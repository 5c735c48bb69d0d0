// Fuzzes the line walk and the envelope search over a tool's two output streams. The first
// input byte says how many of the following bytes are standard error; the rest is standard
// output, so that mutations of standard output keep their shape.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runner/case_failure.hpp"
#include "support/envelope.hpp"

namespace {

// Stops the run so that libFuzzer saves the input; the message names the broken property.
void check(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "envelope_fuzz: property violated: %s\n", property);
    std::abort();
  }
}

bool holds(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// All lines of `text`, checked to be views into it that rebuild it exactly: each line is
// followed by CR LF, LF or the end of the text; a CR before an LF always goes with the LF; and
// nothing but a non-empty line may end the text without a terminator.
std::vector<std::string_view> walk_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  suite::LineCursor cursor(text);
  std::string_view line;
  std::size_t at = 0;
  while (cursor.next(line)) {
    check(lines.size() <= text.size(), "LineCursor stops");
    check(line.find('\n') == std::string_view::npos, "no line holds an LF");
    check(at < text.size() || (at == 0 && text.empty()), "no line past the end of the text");
    check(line.data() == text.data() + at, "each line starts where the previous one ended");
    check(line.size() <= text.size() - at, "each line lies inside the text");
    at += line.size();
    if (at == text.size()) {
      check(!line.empty(), "an unterminated last line is not empty");
    } else if (text.substr(at, 2) == "\r\n") {
      at += 2;
    } else {
      check(text[at] == '\n', "a line ends at an LF or CR LF");
      check(line.empty() || line.back() != '\r', "the CR before an LF is dropped");
      at += 1;
    }
    lines.push_back(line);
  }
  check(at == text.size(), "the lines and their terminators rebuild the whole text");
  check(!cursor.next(line), "LineCursor stays at its end");
  return lines;
}

std::string expected_failure(std::string_view out, std::string_view err) {
  return "expected stdout to contain a hookSpecificOutput line with <vtl-live-auto-pick>; got "
         "stdout:\n" +
         std::string(out) + "\nstderr:\n" + std::string(err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t stderr_size = 0;
  if (!input.empty()) {
    stderr_size = std::min<std::size_t>(static_cast<unsigned char>(input.front()), size - 1);
    input.remove_prefix(1);
  }
  const std::string_view err = input.substr(0, stderr_size);
  const std::string_view out = input.substr(stderr_size);

  walk_lines(err);
  std::optional<std::string_view> expected;
  for (const std::string_view line : walk_lines(out)) {
    if (holds(line, suite::kEnvelopeMarker) && holds(line, suite::kAutoPickTagName)) {
      expected = line;
      break;
    }
  }

  std::string_view found;
  try {
    found = suite::find_envelope_line(out, err);
  } catch (const platform::CaseFailure& failure) {
    check(!expected, "find_envelope_line fails only when no line has both markers");
    check(failure.message() == expected_failure(out, err),
          "the failure message shows both streams whole");
    return 0;
  }
  check(expected.has_value(), "find_envelope_line finds nothing when no line has both markers");
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const auto line_begin = reinterpret_cast<std::uintptr_t>(found.data());
  check(line_begin >= begin && found.size() <= out.size() &&
            line_begin - begin <= out.size() - found.size(),
        "the envelope line lies inside stdout");
  const std::size_t offset = line_begin - begin;
  check(offset == 0 || out[offset - 1] == '\n', "the envelope line starts at a line start");
  check(found.data() == expected->data() && found.size() == expected->size(),
        "the envelope line is the first line with both markers");
  return 0;
}
