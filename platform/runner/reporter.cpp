#include "platform/runner/reporter.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/json_writer.hpp"
#include "platform/core/stream_writer.hpp"
#include "platform/core/utf8.hpp"
#include "platform/core/version.hpp"
#include "platform/core/xml_text.hpp"

namespace platform {
namespace {

// The report's stream, remembering the first error. Writes by size, never as a C string:
// messages may hold NUL bytes. A console is given the text that the bytes hold.
class Output {
 public:
  explicit Output(std::FILE* out) noexcept : out_(out) {}

  void write(std::string_view text) noexcept {
    if (!out_.write(text)) {
      note_error();
    }
  }

  void flush() noexcept {
    if (!out_.flush()) {
      note_error();
    }
  }

  // Writes `text` and flushes, so that a watcher sees it at once.
  void emit(std::string_view text) noexcept {
    write(text);
    flush();
  }

  StreamError error() const noexcept { return error_; }

 private:
  void note_error() noexcept {
    if (!error_) {
      error_ = last_stream_error();
    }
  }

  StreamWriter out_;
  StreamError error_;
};

// ANSI colours for the verdicts of the human-readable formats.
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// `text` in `colour` when colouring, else as it is.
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

std::string interrupted_line(std::string_view name) {
  std::string line = "test ";
  line += name;
  line += " ... interrupted\n";
  return line;
}

// One line per case that was running, or one line without a case when none was.
std::string run_interrupted_text(std::string_view interrupt_name,
                                 std::span<const std::string_view> running) {
  const std::string prefix = "interrupted by " + std::string(interrupt_name);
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

// What a failed case left for a rerun by hand, and what it could not clean up, one line each;
// empty when it left nothing.
std::string rerun_text(std::string_view rerun, std::string_view kept_directory,
                       std::string_view left_behind) {
  std::string text;
  if (!rerun.empty()) {
    text += "rerun by hand: ";
    text += rerun;
    text += "\n";
  }
  if (!kept_directory.empty()) {
    text += "home kept at: ";
    text += kept_directory;
    text += "\n";
  }
  if (!left_behind.empty()) {
    text += "left behind: ";
    text += left_behind;
    text += "\n";
  }
  return text;
}

// The failures block and the result line, shared by the two human-readable formats. Each
// message goes out from where it is stored; only the short lines around it are built.
void write_closing(Output& out, const RunSummary& summary, bool color) {
  if (!summary.failures.empty()) {
    out.write("\nfailures:\n\n");
    for (const FailedCase& failure : summary.failures) {
      out.write("---- ");
      out.write(failure.name);
      out.write(" ----\n");
      out.write(failure.message);
      out.write("\n\n");
      // Below the message, never inside it: the message stays the case's own, byte for byte.
      if (const std::string rerun =
              rerun_text(failure.rerun, failure.kept_directory, failure.left_behind);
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
  text += summary.failed == 0 ? paint("ok", kGreen, color) : paint("FAILED", kRed, color);
  text += ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
          " failed; " + std::to_string(summary.ignored) + " ignored; " +
          std::to_string(summary.filtered_out) + " filtered out; finished in " +
          seconds_text(summary.elapsed_seconds) + "\n\n";
  out.emit(text);
}

class PrettyReporter final : public Reporter {
 public:
  PrettyReporter(std::FILE* out, bool color) : out_(out), color_(color) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  void list_finished(std::size_t count) override {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
    std::string text = "\n";
    text += count_of_tests(count);
    text += ", 0 benchmarks\n";
    out_.emit(text);
  }

  void suite_started(std::size_t case_count) override {
    out_.emit("running " + count_of_tests(case_count) + "\n");
  }

  void case_started(std::string_view) override {}

  void case_finished(std::string_view name, const CaseResult& result) override {
    std::string line = "test ";
    line += name;
    line += " ... ";
    switch (result.verdict) {
      case CaseResult::kPassed:
        line += paint("ok", kGreen, color_);
        break;
      case CaseResult::kFailed:
        line += paint("FAILED", kRed, color_);
        break;
      case CaseResult::kIgnored:
        line += paint("ignored", kYellow, color_);
        if (!result.message.empty()) {
          line += ", ";
          line += result.message;
        }
        break;
    }
    line += "\n";
    out_.emit(line);
  }

  void suite_finished(const RunSummary& summary) override { write_closing(out_, summary, color_); }

  void case_slow(std::string_view name, bool output_held) override {
    out_.emit(slow_line(name, output_held));
  }

  void case_interrupted(std::string_view name, double) override {
    out_.emit(interrupted_line(name));
  }

  void run_interrupted(std::string_view interrupt_name,
                       std::span<const std::string_view> running) override {
    out_.emit(run_interrupted_text(interrupt_name, running));
  }

  // The runner's own error line on standard error says it; a report read by people needs no
  // second copy.
  void run_failed(std::string_view) override {}

 private:
  Output out_;
  bool color_;
};

class TerseReporter final : public Reporter {
 public:
  TerseReporter(std::FILE* out, bool color) : out_(out), color_(color) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  void list_finished(std::size_t) override {}

  void suite_started(std::size_t case_count) override {
    out_.emit("running " + count_of_tests(case_count) + "\n");
  }

  void case_started(std::string_view) override {}

  void case_finished(std::string_view, const CaseResult& result) override {
    switch (result.verdict) {
      case CaseResult::kPassed:
        out_.emit(paint(".", kGreen, color_));
        break;
      case CaseResult::kFailed:
        out_.emit(paint("F", kRed, color_));
        break;
      case CaseResult::kIgnored:
        out_.emit(paint("i", kYellow, color_));
        break;
    }
    marks_written_ = true;
  }

  void suite_finished(const RunSummary& summary) override {
    // The marks share one line; it ends only if one was written, so that an empty run leaves
    // no stray blank line.
    out_.write(end_marks());
    write_closing(out_, summary, color_);
  }

  // Lines of their own, so a line of marks is ended first.
  void case_slow(std::string_view name, bool output_held) override {
    out_.emit(end_marks() + slow_line(name, output_held));
  }

  void case_interrupted(std::string_view name, double) override {
    out_.emit(end_marks() + interrupted_line(name));
  }

  void run_interrupted(std::string_view interrupt_name,
                       std::span<const std::string_view> running) override {
    out_.emit(end_marks() + run_interrupted_text(interrupt_name, running));
  }

  void run_failed(std::string_view) override { out_.emit(end_marks()); }

 private:
  std::string end_marks() { return std::exchange(marks_written_, false) ? "\n" : ""; }

  Output out_;
  bool color_;
  bool marks_written_ = false;
};

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::FILE* out) : out_(out) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test")
        .insert("event", "discovered")
        .insert("name", descriptor.name)
        .insert("kind", to_string(descriptor.kind))
        .insert("ignored", descriptor.ignored)
        .insert("ignore_message", descriptor.ignore_message.value_or(std::string_view()))
        .insert("source_path", descriptor.source_file)
        .insert("start_line", descriptor.start_line)
        .insert("start_col", descriptor.start_column)
        .insert("end_line", descriptor.end_line)
        .insert("end_col", descriptor.end_column);
    emit_line(event);
  }

  void list_finished(std::size_t count) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite").insert("event", "discovered").insert("test_count", count);
    emit_line(event);
  }

  void suite_started(std::size_t case_count) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite").insert("event", "started").insert("test_count", case_count);
    emit_line(event);
  }

  void case_started(std::string_view name) override { emit_case_event("started", name); }

  void case_finished(std::string_view name, const CaseResult& result) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("name", name);
    switch (result.verdict) {
      case CaseResult::kPassed:
        event.insert("event", "ok");
        break;
      case CaseResult::kFailed:
        event.insert("event", "failed");
        if (!result.rerun.empty()) {
          event.insert("rerun", result.rerun);
        }
        if (!result.kept_directory.empty()) {
          event.insert("kept_home", result.kept_directory);
        }
        if (!result.left_behind.empty()) {
          event.insert("left_behind", result.left_behind);
        }
        emit_line_with_message(event, result.message);
        return;
      case CaseResult::kIgnored:
        event.insert("event", "ignored");
        if (!result.message.empty()) {
          emit_line_with_message(event, result.message);
          return;
        }
        break;
    }
    emit_line(event);
  }

  void suite_finished(const RunSummary& summary) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite")
        .insert("event", summary.failed == 0 ? "ok" : "failed")
        .insert("passed", summary.passed)
        .insert("failed", summary.failed)
        .insert("ignored", summary.ignored)
        .insert("filtered_out", summary.filtered_out)
        .insert("exec_time", seconds_text(summary.elapsed_seconds));
    emit_line(event);
  }

  void case_slow(std::string_view name, bool output_held) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("event", "slow").insert("name", name);
    if (output_held) {
      event.insert("output_held", true);
    }
    emit_line(event);
  }

  void case_interrupted(std::string_view name, double) override {
    emit_case_event("interrupted", name);
  }

  void run_interrupted(std::string_view interrupt_name,
                       std::span<const std::string_view> running) override {
    JsonValue names = JsonValue::array();
    for (const std::string_view name : running) {
      names.push_back(name);
    }
    JsonValue event = JsonValue::object();
    event.insert("type", "suite")
        .insert("event", "interrupted")
        .insert("signal", interrupt_name)
        .insert("running", std::move(names));
    emit_line(event);
  }

  void run_failed(std::string_view message) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "suite").insert("event", "error");
    emit_line_with_message(event, message);
  }

 private:
  // The events of one case that carry nothing but its name.
  void emit_case_event(std::string_view kind, std::string_view name) {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("event", kind).insert("name", name);
    emit_line(event);
  }

  void emit_line(const JsonValue& event) {
    std::string line = event.dump();
    line += "\n";
    out_.emit(line);
  }

  // `event` with a last member "message", whose text is escaped and written a piece at a time.
  void emit_line_with_message(const JsonValue& event, std::string_view message) {
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    std::string text = event.dump();
    text.pop_back();  // The closing brace: the message goes after the other members.
    text += R"(,"message":")";
    out_.write(text);
    while (!message.empty()) {
      const std::size_t cut = utf8_cut(message, kPiece);
      text.clear();
      append_json_string_content(text, message.substr(0, cut));
      out_.write(text);
      message.remove_prefix(cut);
    }
    out_.emit("\"}\n");
  }

  Output out_;
};

// Collects the run and writes one JUnit XML report when it is over: a testsuite per round, a
// testcase per case with its time, each failure with its message (and the rerun line in
// system-out), each ignored case skipped, each interrupted one an error, and a runner that
// failed as a whole as one error of the run. The report is written a piece at a time: a
// message holding the tool's whole output can grow sixfold once escaped.
class JunitReporter final : public Reporter {
 public:
  explicit JunitReporter(std::FILE* out) : out_(out) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  void list_finished(std::size_t) override {}

  void suite_started(std::size_t) override { rounds_.emplace_back(); }

  void case_started(std::string_view) override {}

  void case_finished(std::string_view name, const CaseResult& result) override {
    rounds_.back().cases.push_back({std::string(name), result, false});
  }

  void suite_finished(const RunSummary& summary) override {
    rounds_.back().elapsed_seconds = summary.elapsed_seconds;
  }

  // A report written at the end has no place for progress.
  void case_slow(std::string_view, bool) override {}

  void case_interrupted(std::string_view name, double elapsed_seconds) override {
    CaseResult result;
    result.elapsed_seconds = elapsed_seconds;
    rounds_.back().cases.push_back({std::string(name), std::move(result), true});
  }

  void run_interrupted(std::string_view interrupt_name,
                       std::span<const std::string_view>) override {
    interrupted_by_ = "interrupted by " + std::string(interrupt_name);
  }

  void run_failed(std::string_view message) override { runner_error_ = std::string(message); }

  void run_finished() override {
    Tally run;
    std::vector<Tally> tallies;
    tallies.reserve(rounds_.size());
    for (const Round& round : rounds_) {
      tallies.push_back(tally(round));
      run.add(tallies.back());
    }
    if (runner_error_) {
      ++run.tests;
      ++run.errors;
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
    text += attribute("name", program_name());
    text += counts(run);
    text += ">\n";
    out_.write(text);
    for (std::size_t i = 0; i < rounds_.size(); ++i) {
      std::string name(program_name());
      if (rounds_.size() > 1) {
        name += " round " + std::to_string(i + 1);
      }
      write_round(rounds_[i], name, tallies[i]);
    }
    if (runner_error_) {
      // Its own testsuite, so that CI shows it beside the cases instead of a green run.
      Tally failed;
      failed.tests = 1;
      failed.errors = 1;
      text = "  <testsuite";
      text += attribute("name", program_name());
      text += counts(failed);
      text += ">\n    <testcase";
      text += attribute("name", "case runner");
      text += attribute("classname", program_name());
      text += attribute("time", time_text(0.0));
      text += ">\n      <error";
      out_.write(text);
      write_streamed_attribute("message", *runner_error_);
      out_.write(attribute("type", "runner") + "/>\n    </testcase>\n  </testsuite>\n");
    }
    out_.emit("</testsuites>\n");
  }

 private:
  struct RecordedCase {
    std::string name;
    CaseResult result;
    bool interrupted;
  };
  struct Round {
    std::vector<RecordedCase> cases;
    // The run's own time; for an interrupted round, the sum of its cases' times.
    std::optional<double> elapsed_seconds;
  };
  struct Tally {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    double seconds = 0.0;

    void add(const Tally& other) noexcept {
      tests += other.tests;
      failures += other.failures;
      errors += other.errors;
      skipped += other.skipped;
      seconds += other.seconds;
    }
  };

  static Tally tally(const Round& round) {
    Tally counted;
    double case_seconds = 0.0;
    for (const RecordedCase& recorded : round.cases) {
      ++counted.tests;
      case_seconds += recorded.result.elapsed_seconds;
      if (recorded.interrupted) {
        ++counted.errors;
      } else if (recorded.result.verdict == CaseResult::kFailed) {
        ++counted.failures;
      } else if (recorded.result.verdict == CaseResult::kIgnored) {
        ++counted.skipped;
      }
    }
    counted.seconds = round.elapsed_seconds.value_or(case_seconds);
    return counted;
  }

  static std::string attribute(std::string_view name, std::string_view value) {
    std::string text = " ";
    text += name;
    text += "=\"";
    text += xml_escape(value, XmlPlace::kAttribute);
    text += "\"";
    return text;
  }

  static std::string counts(const Tally& counted) {
    return attribute("tests", std::to_string(counted.tests)) +
           attribute("failures", std::to_string(counted.failures)) +
           attribute("errors", std::to_string(counted.errors)) +
           attribute("skipped", std::to_string(counted.skipped)) +
           attribute("time", time_text(counted.seconds));
  }

  static std::string time_text(double seconds) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
      return "0";
    }
    return std::string(buffer, static_cast<std::size_t>(length));
  }

  // attribute(name, value), written a piece at a time.
  void write_streamed_attribute(std::string_view name, std::string_view value) {
    out_.write(" ");
    out_.write(name);
    out_.write("=\"");
    write_escaped(value, XmlPlace::kAttribute);
    out_.write("\"");
  }

  void write_escaped(std::string_view text, XmlPlace place) {
    write_xml_escaped(text, place, [this](std::string_view piece) { out_.write(piece); });
  }

  // One round's testsuite element, with the tallies counted beforehand.
  void write_round(const Round& round, std::string_view name, const Tally& counted) {
    std::string text = "  <testsuite";
    text += attribute("name", name);
    text += counts(counted);
    text += ">\n";
    out_.write(text);
    for (const RecordedCase& recorded : round.cases) {
      const CaseResult& result = recorded.result;
      text = "    <testcase";
      text += attribute("name", recorded.name);
      text += attribute("classname", program_name());
      text += attribute("time", time_text(result.elapsed_seconds));
      if (recorded.interrupted) {
        text += ">\n      <error";
        text += attribute("message", interrupted_by_);
        text += attribute("type", "interrupted");
        text += "/>\n    </testcase>\n";
        out_.write(text);
        continue;
      }
      switch (result.verdict) {
        case CaseResult::kPassed:
          text += "/>\n";
          out_.write(text);
          break;
        case CaseResult::kIgnored:
          text += ">\n      <skipped";
          out_.write(text);
          write_streamed_attribute("message", result.message);
          out_.write("/>\n    </testcase>\n");
          break;
        case CaseResult::kFailed: {
          // The first line heads the failure in most CI views; the whole message follows.
          const std::string_view message = result.message;
          std::string_view headline = message.substr(0, message.find('\n'));
          if (headline.ends_with('\r')) {
            headline.remove_suffix(1);
          }
          text += ">\n      <failure";
          out_.write(text);
          write_streamed_attribute("message", headline);
          out_.write(attribute("type", "failure"));
          out_.write(">");
          write_escaped(message, XmlPlace::kContent);
          out_.write("</failure>\n");
          const std::string rerun =
              rerun_text(result.rerun, result.kept_directory, result.left_behind);
          if (!rerun.empty()) {
            out_.write("      <system-out>");
            write_escaped(rerun, XmlPlace::kContent);
            out_.write("</system-out>\n");
          }
          out_.write("    </testcase>\n");
          break;
        }
      }
    }
    out_.write("  </testsuite>\n");
  }

  Output out_;
  std::vector<Round> rounds_;
  std::string interrupted_by_ = "interrupted";
  // Why the runner failed as a whole, when it did.
  std::optional<std::string> runner_error_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter(ReportFormat format, std::FILE* out, bool color) {
  switch (format) {
    case ReportFormat::kTerse:
      return std::make_unique<TerseReporter>(out, color);
    case ReportFormat::kJson:
      return std::make_unique<JsonReporter>(out);
    case ReportFormat::kJunit:
      return std::make_unique<JunitReporter>(out);
    case ReportFormat::kPretty:
      break;
  }
  return std::make_unique<PrettyReporter>(out, color);
}

}  // namespace platform
