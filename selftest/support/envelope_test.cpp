/*
 * Checks how captured hook output is cut into lines and how the envelope line is found among them.
 * LineCursor is tested alone first, since its rules for line ends explain what find_envelope_line
 * returns. The search is then tested for the line it picks, for returning a view instead of a
 * copy, and for the CaseFailure it throws when no line qualifies.
 */
#include "support/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runner/case_failure.hpp"

namespace {

using namespace std::string_literals;

// Runs the cursor until next returns false, copying each view into a string so that the result
// does not depend on text staying alive.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  suite::LineCursor cursor(text);
  std::string_view line;
  while (cursor.next(line)) {
    lines.emplace_back(line);
  }
  return lines;
}

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

// A line feed ends a line, and one CR directly before it is dropped: "a\r\r\n" gives "a\r". A CR
// elsewhere stays, even at the end of the text. A final line feed adds no empty line, and empty
// text gives no lines at all.
TEST(LineCursor, SplitsAsTheEnvelopeSearchSeesLines) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"\na", {"", "a"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"\r\n", {""}},
      {"a\0b\n"s, {"a\0b"s}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(lines_of(c.text), c.lines) << "text: " << testing::PrintToString(c.text);
  }
}

struct FoundCase {
  const char* what;
  std::string stdout_text;
  std::string line;
};

// A line qualifies when it holds both hookSpecificOutput and vtl-live-auto-pick, in either order
// and with or without angle brackets. Having the first marker twice does not make up for the
// second.
TEST(FindEnvelopeLine, ReturnsTheFirstQualifyingLineWithoutItsTerminator) {
  const std::vector<FoundCase> cases = {
      {"single line, no final LF", R"({"hookSpecificOutput":"<vtl-live-auto-pick>"})",
       R"({"hookSpecificOutput":"<vtl-live-auto-pick>"})"},
      {"last line without LF", "noise\n{\"hookSpecificOutput\":1,\"x\":\"vtl-live-auto-pick\"}",
       "{\"hookSpecificOutput\":1,\"x\":\"vtl-live-auto-pick\"}"},
      {"CR LF dropped", "hookSpecificOutput <vtl-live-auto-pick>\r\nafter\n",
       "hookSpecificOutput <vtl-live-auto-pick>"},
      {"bare CR kept inside", "hookSpecificOutput\r<vtl-live-auto-pick>\n",
       "hookSpecificOutput\r<vtl-live-auto-pick>"},
      {"bare tag name qualifies", "hookSpecificOutput vtl-live-auto-pick\n",
       "hookSpecificOutput vtl-live-auto-pick"},
      {"tag name before marker", "vtl-live-auto-pick hookSpecificOutput\n",
       "vtl-live-auto-pick hookSpecificOutput"},
      {"first of two wins",
       "hookSpecificOutput vtl-live-auto-pick 1\nhookSpecificOutput <vtl-live-auto-pick> 2\n",
       "hookSpecificOutput vtl-live-auto-pick 1"},
      {"marker-only line skipped",
       "hookSpecificOutput only\nhookSpecificOutput <vtl-live-auto-pick>\n",
       "hookSpecificOutput <vtl-live-auto-pick>"},
      {"marker twice on a skipped line",
       "hookSpecificOutput hookSpecificOutput\nvtl-live-auto-pick hookSpecificOutput",
       "vtl-live-auto-pick hookSpecificOutput"},
      {"empty first line", "\nhookSpecificOutput vtl-live-auto-pick",
       "hookSpecificOutput vtl-live-auto-pick"},
  };
  for (const FoundCase& c : cases) {
    EXPECT_EQ(suite::find_envelope_line(c.stdout_text, "ignored"), c.line) << c.what;
  }
}

TEST(FindEnvelopeLine, ReturnsAViewIntoStdout) {
  // A named string, because the returned view points into it and must not outlive it.
  const std::string text = "x\nhookSpecificOutput vtl-live-auto-pick\n";
  const std::string_view line = suite::find_envelope_line(text, "");
  // "x\n" takes two bytes, so the matching line starts at offset 2. Equal pointers show that
  // nothing was copied.
  EXPECT_EQ(line.data(), text.data() + 2);
}

struct MissingCase {
  const char* what;
  std::string stdout_text;
  std::string stderr_text;
};

// Both markers must be on one line of stdout, in exact letter case; an envelope on stderr does not
// count.
TEST(FindEnvelopeLine, FailsWithBothStreamsWhole) {
  const std::vector<MissingCase> cases = {
      {"empty stdout", "", "some diagnostics\n"},
      {"empty stdout and stderr", "", ""},
      {"markers on different lines", "{\"hookSpecificOutput\":\n\"<vtl-live-auto-pick>\"}\n", ""},
      {"other letter case", "hookspecificoutput <vtl-live-auto-pick>\n", "err"},
      {"tag name in other case", "hookSpecificOutput <VTL-LIVE-AUTO-PICK>\n", ""},
      {"envelope only on stderr", "plain\n", "hookSpecificOutput <vtl-live-auto-pick>\n"},
      {"NUL and CR kept", "a\0b\r\n"s, "c\rd\0"s},
  };
  for (const MissingCase& c : cases) {
    try {
      suite::find_envelope_line(c.stdout_text, c.stderr_text);
      // Reached only when nothing was thrown. It is not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const platform::CaseFailure& failure) {
      // The message must carry both streams unshortened, including the NUL and CR bytes of the
      // last case.
      EXPECT_EQ(failure.message(),
                "expected stdout to contain a hookSpecificOutput line with <vtl-live-auto-pick>; "
                "got stdout:\n" +
                    c.stdout_text + "\nstderr:\n" + c.stderr_text)
          << c.what;
    }
  }
}

}  // namespace
