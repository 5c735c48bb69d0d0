#include "platform/core/windows_command_line.hpp"

#include <cstddef>

#include "platform/core/error.hpp"

namespace platform {

std::string quote_windows_argument(std::string_view arg) {
  // Line feed and vertical tab do not split words for the runtime, but CommandLineToArgvW and
  // some hand-written parsers take them for spaces; quoting costs nothing there.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except in front of a quote, where each pair stands for one and an
    // odd one makes the quote literal.
    const std::size_t kept = c == '"' ? 2 * backslashes + 1 : backslashes;
    quoted.append(kept, '\\');
    backslashes = 0;
    quoted += c;
  }
  // In front of the closing quote, which must stay a closing quote.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  if (program.find('"') != std::string_view::npos) {
    throw Error(ErrorKind::kInvalidInput, "start", std::string(program),
                "the program path contains a double quote, which no command line can carry");
  }
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const std::string& arg : args) {
    line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

}  // namespace platform
