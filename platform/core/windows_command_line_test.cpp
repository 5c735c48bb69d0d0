#include "platform/core/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform {
namespace {

// Splits `line` by the Microsoft C runtime's documented rules (the 2008 ones, under which two
// quotes inside a quoted part give a literal quote), program name included, so that any line
// can be checked for the words it gives and not only for its spelling. The Windows build's
// tests start a program of ours, whose real runtime splits it.
std::vector<std::string> split_like_the_runtime(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  // The program name: up to the next space or tab, or inside quotes with no escapes.
  std::string program;
  if (at < line.size() && line[at] == '"') {
    const std::size_t close = line.find('"', at + 1);
    program = line.substr(at + 1, close - at - 1);
    at = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
      program += line[at++];
    }
  }
  words.push_back(program);
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
      ++at;
    }
    if (at == line.size()) {
      return words;
    }
    std::string word;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          word += '"';
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        word.append(backslashes, '\\');
        if (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
          word += line[at++];
        }
      }
    }
    words.push_back(word);
  }
}

TEST(QuoteWindowsArgument, QuotesOnlyWhatTheRuntimeWouldSplitOrUnquote) {
  const struct {
    std::string arg;
    std::string quoted;
  } rows[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      // Backslashes are literal where no quote follows, so a path needs no quotes of its own.
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      // A trailing backslash in front of the closing quote is doubled, or it would escape it.
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      // Backslashes before a quote: each doubled, and one more for the quote itself.
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(back\\slashes in\the middle)", R"("back\\slashes in\the middle")"},
      // Non-ASCII text passes through as it is, quoted only for its spaces.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", "\"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E\""},
      {"{\"session_id\":\"x y\"}", R"("{\"session_id\":\"x y\"}")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(quote_windows_argument(row.arg), row.quoted) << row.arg;
    const std::vector<std::string> words =
        split_like_the_runtime("prog " + quote_windows_argument(row.arg));
    EXPECT_EQ(words, (std::vector<std::string>{"prog", row.arg})) << row.arg;
  }
}

TEST(WindowsCommandLine, SplitsBackIntoTheProgramAndEveryArgument) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  } rows[] = {
      {R"(C:\tools\yurn.exe)",
       {"plugin-session-start"},
       R"(C:\tools\yurn.exe plugin-session-start)"},
      // The program's name takes no escapes: a backslash before its closing quote stays one.
      {R"(C:\Program Files\yurn\)", {}, R"("C:\Program Files\yurn\")"},
      {R"(C:\my tools\yurn)",
       {"", R"(a b\)", R"(\"x\")", "\t"},
       R"("C:\my tools\yurn" "" "a b\\" "\\\"x\\\"" ")"
       "\t\""},
      {"", {"x"}, R"("" x)"},
  };
  for (const auto& row : rows) {
    const std::string line = windows_command_line(row.program, row.args);
    EXPECT_EQ(line, row.line);
    std::vector<std::string> expected{row.program};
    expected.insert(expected.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(split_like_the_runtime(line), expected) << line;
  }
}

TEST(WindowsCommandLine, RefusesAProgramWithAQuote) {
  try {
    static_cast<void>(windows_command_line(R"(C:\a"b.exe)", {}));
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(error.path(), R"(C:\a"b.exe)");
  }
}

}  // namespace
}  // namespace platform
