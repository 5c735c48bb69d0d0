/*
 * Builds the lines and blocks that make up a text report, from a single painted word to the
 * closing summary. The functions that describe one case's leftovers return finished lines, or
 * empty text when there is nothing to say, so callers can append the result unchecked. Where the
 * style is for a terminal, kEndToolModes is put after text that may come from a tool. Only
 * write_closing writes to the output itself, piece by piece, instead of returning a string.
 */
#include "platform/runner/report_lines.hpp"

#include <cstdio>

#include "platform/runner/case_context.hpp"

namespace platform {

// Without color the text comes back byte for byte, with no reset after it.
std::string paint(std::string_view text, std::string_view colour, bool color) {
  std::string painted;
  if (color) {
    painted += colour;
  }
  painted += text;
  if (color) {
    painted += kReset;
  }
  return painted;
}

std::string count_of_tests(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " test" : " tests");
}

std::string seconds_text(double seconds) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, "%.2fs", seconds);
  // snprintf returns the length the whole text needs, so 64 or more means it was cut short and a
  // negative value means it failed. 0.5 gives "0.50s", while 1e300 needs over 300 digits and gives
  // "?s".
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    return "?s";
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string listing_line(const CaseDescriptor& descriptor) {
  std::string line(descriptor.name);
  line += ": test\n";
  return line;
}

std::string slow_line(std::string_view name, bool output_held) {
  std::string line = "test ";
  line += name;
  line += " has been running for over " + std::to_string(kSlowCaseAfter.count()) + " seconds";
  if (output_held) {
    // Without a time limit the case waits for that process for as long as it lives.
    line +=
        ": its tool has exited, but a process the tool started still holds the tool's output "
        "open (--hook-timeout ends it)";
  }
  line += "\n";
  return line;
}

// Callers put this just before the newline, so that a mode set by the quoted text ends with its
// line. It is empty when the report does not go to a terminal, which keeps the sequence out of
// plain text.
std::string_view line_end_for(const ReportStyle& style) {
  return style.terminal ? kEndToolModes : std::string_view{};
}

std::string left_running_line(std::string_view name, const CaseResult& result,
                              const ReportStyle& style) {
  const std::string ended = left_running_text(result.left_running);
  if (ended.empty()) {
    return {};
  }
  std::string line = "test ";
  line += name;
  line += ": ";
  line += ended;
  line += line_end_for(style);
  line += "\n";
  return line;
}

std::string outside_home_block(std::string_view name, const CaseResult& result,
                               const ReportStyle& style) {
  if (!result.outside_home.any()) {
    return {};
  }
  std::string block = "test ";
  block += name;
  block += ": ";
  block += kOutsideHomeHeading;
  block += "\n";
  for (const std::string& line : outside_home_lines(result.outside_home)) {
    block += "    ";
    block += line;
    block += line_end_for(style);
    block += "\n";
  }
  return block;
}

// The case's message is left out. The rerun lines follow at once, whereas those of a failed case
// wait for write_closing.
std::string interrupted_text(std::string_view name, const CaseResult& result,
                             const ReportStyle& style) {
  std::string line = "test ";
  line += name;
  line += " ... interrupted\n";
  line += left_running_line(name, result, style);
  line += outside_home_block(name, result, style);
  line += rerun_text(result.rerun, result.kept_home, result.left_behind, line_end_for(style));
  return line;
}

std::string run_interrupted_text(std::string_view interrupt_name,
                                 std::span<const std::string_view> running) {
  const std::string prefix = "interrupted by " + std::string(interrupt_name);
  // With no case running the stop still gets one line. Otherwise each name gets its own: SIGINT
  // during alpha and beta gives "interrupted by SIGINT while running alpha", then the same for
  // beta.
  if (running.empty()) {
    return prefix + "\n";
  }
  std::string text;
  for (const std::string_view name : running) {
    text += prefix;
    text += " while running ";
    text += name;
    text += "\n";
  }
  return text;
}

std::string rerun_text(std::string_view rerun, std::string_view kept_home,
                       std::string_view left_behind, std::string_view line_end) {
  std::string text;
  // Skips an empty value together with its heading, so three empty values give empty text, which
  // write_closing tests for.
  const auto add = [&](std::string_view head, std::string_view value) {
    if (!value.empty()) {
      text += head;
      text += value;
      text += line_end;
      text += "\n";
    }
  };
  add("rerun by hand: ", rerun);
  add("home kept at: ", kept_home);
  add("left behind: ", left_behind);
  return text;
}

// Failures are listed twice: first with their messages, then by name alone, so that the names
// stand right above the result line however long the messages are.
void write_closing(ReportOutput& out, const RunSummary& summary, const ReportStyle& style) {
  if (!summary.failures.empty()) {
    out.write("\nfailures:\n\n");
    for (const FailedCase& failure : summary.failures) {
      out.write("---- ");
      out.write(failure.name);
      out.write(" ----\n");
      out.write(failure.message);
      if (style.terminal) {
        // Else a tool could hide the real rerun line below (ESC[8m) and show a forged one.
        out.write(kEndToolModes);
      }
      // Added whether or not the message ends in a newline: "wrong" is followed by one blank line,
      // "wrong\n" by two.
      out.write("\n\n");
      // Below the message, never inside it: the message stays the case's own, byte for byte.
      if (const std::string rerun = rerun_text(failure.rerun, failure.kept_home,
                                               failure.left_behind, line_end_for(style));
          !rerun.empty()) {
        out.write(rerun);
        out.write("\n");
      }
    }
    out.write("failures:\n");
    for (const FailedCase& failure : summary.failures) {
      out.write("    ");
      out.write(failure.name);
      out.write("\n");
    }
  }
  std::string text = "\ntest result: ";
  // The verdict follows the failed count, while the blocks above follow the failures list, so the
  // caller has to keep the two in step.
  text +=
      summary.failed == 0 ? paint("ok", kGreen, style.color) : paint("FAILED", kRed, style.color);
  text += ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
          " failed; " + std::to_string(summary.ignored) + " ignored; " +
          std::to_string(summary.filtered_out) + " filtered out; finished in " +
          seconds_text(summary.elapsed_seconds) + "\n\n";
  out.emit(text);
}

}  // namespace platform
