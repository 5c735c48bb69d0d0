#include "platform/runner/reporter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/json_writer.hpp"
#include "platform/core/owned_file.hpp"
#include "platform/core/stream_writer.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/core/utf8.hpp"
#include "platform/core/version.hpp"
#include "platform/core/xml_text.hpp"
#include "platform/runner/case_context.hpp"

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
    written_ += text.size();
  }

  // How many bytes have been handed to write() so far.
  std::uint64_t written() const noexcept { return written_; }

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
  std::uint64_t written_ = 0;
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

std::string rerun_text(std::string_view rerun, std::string_view kept_home,
                       std::string_view left_behind, std::string_view line_end = {});

// What ends each line that carries a tool's or a user's bytes (a path, a command line): on a
// terminal, whatever modes those bytes left on, so that the lines after it show as written.
std::string_view line_end_for(const ReportStyle& style) {
  return style.terminal ? kEndToolModes : std::string_view{};
}

// The line after a case that says what its runs ended that its tool had left running; empty
// when they ended nothing. On a terminal it ends whatever modes the commands could have left on.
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

// With what the case left for a rerun by hand: a home kept with --keep-home stays on disk.
std::string interrupted_text(std::string_view name, const CaseResult& result,
                             const ReportStyle& style) {
  std::string line = "test ";
  line += name;
  line += " ... interrupted\n";
  line += left_running_line(name, result, style);
  line += rerun_text(result.rerun, result.kept_home, result.left_behind, line_end_for(style));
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

// What a failed case left for a rerun by hand, and what it could not clean up, one line each,
// `line_end` before each newline; empty when it left nothing.
std::string rerun_text(std::string_view rerun, std::string_view kept_home,
                       std::string_view left_behind, std::string_view line_end) {
  std::string text;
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

// The failures block and the result line, shared by the two human-readable formats. Each
// message goes out from where it is stored; only the short lines around it are built.
void write_closing(Output& out, const RunSummary& summary, const ReportStyle& style) {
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
  text +=
      summary.failed == 0 ? paint("ok", kGreen, style.color) : paint("FAILED", kRed, style.color);
  text += ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
          " failed; " + std::to_string(summary.ignored) + " ignored; " +
          std::to_string(summary.filtered_out) + " filtered out; finished in " +
          seconds_text(summary.elapsed_seconds) + "\n\n";
  out.emit(text);
}

class PrettyReporter final : public Reporter {
 public:
  PrettyReporter(std::FILE* out, const ReportStyle& style) : out_(out), style_(style) {}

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

  void case_finished(std::size_t, std::string_view name, const CaseResult& result) override {
    std::string line = "test ";
    line += name;
    line += " ... ";
    switch (result.verdict) {
      case CaseResult::kPassed:
        line += paint("ok", kGreen, style_.color);
        break;
      case CaseResult::kFailed:
        line += paint("FAILED", kRed, style_.color);
        break;
      case CaseResult::kIgnored:
        line += paint("ignored", kYellow, style_.color);
        if (!result.message.empty()) {
          line += ", ";
          line += result.message;
        }
        break;
    }
    line += "\n";
    line += left_running_line(name, result, style_);
    out_.emit(line);
  }

  void suite_finished(const RunSummary& summary) override { write_closing(out_, summary, style_); }

  void case_slow(std::string_view name, bool output_held) override {
    out_.emit(slow_line(name, output_held));
  }

  void case_interrupted(std::size_t, std::string_view name, const CaseResult& result) override {
    out_.emit(interrupted_text(name, result, style_));
  }

  void run_interrupted(std::string_view interrupt_name, std::span<const std::string_view> running,
                       double) override {
    out_.emit(run_interrupted_text(interrupt_name, running));
  }

  // The runner's own error line on standard error says it; a report read by people needs no
  // second copy.
  void run_failed(std::string_view) override {}

 private:
  Output out_;
  ReportStyle style_;
};

class TerseReporter final : public Reporter {
 public:
  TerseReporter(std::FILE* out, const ReportStyle& style) : out_(out), style_(style) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  void list_finished(std::size_t) override {}

  void suite_started(std::size_t case_count) override {
    out_.emit("running " + count_of_tests(case_count) + "\n");
  }

  void case_started(std::string_view) override {}

  void case_finished(std::size_t, std::string_view name, const CaseResult& result) override {
    switch (result.verdict) {
      case CaseResult::kPassed:
        out_.emit(paint(".", kGreen, style_.color));
        break;
      case CaseResult::kFailed:
        out_.emit(paint("F", kRed, style_.color));
        break;
      case CaseResult::kIgnored:
        out_.emit(paint("i", kYellow, style_.color));
        break;
    }
    marks_written_ = true;
    // A line of its own, after the case's mark.
    if (const std::string ended = left_running_line(name, result, style_); !ended.empty()) {
      out_.emit(end_marks() + ended);
    }
  }

  void suite_finished(const RunSummary& summary) override {
    // The marks share one line; it ends only if one was written, so that an empty run leaves
    // no stray blank line.
    out_.write(end_marks());
    write_closing(out_, summary, style_);
  }

  // Lines of their own, so a line of marks is ended first.
  void case_slow(std::string_view name, bool output_held) override {
    out_.emit(end_marks() + slow_line(name, output_held));
  }

  void case_interrupted(std::size_t, std::string_view name, const CaseResult& result) override {
    out_.emit(end_marks() + interrupted_text(name, result, style_));
  }

  void run_interrupted(std::string_view interrupt_name, std::span<const std::string_view> running,
                       double) override {
    out_.emit(end_marks() + run_interrupted_text(interrupt_name, running));
  }

  void run_failed(std::string_view) override { out_.emit(end_marks()); }

 private:
  std::string end_marks() { return std::exchange(marks_written_, false) ? "\n" : ""; }

  Output out_;
  ReportStyle style_;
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

  void case_finished(std::size_t, std::string_view name, const CaseResult& result) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("name", name);
    insert_left_running(event, result);
    switch (result.verdict) {
      case CaseResult::kPassed:
        event.insert("event", "ok");
        break;
      case CaseResult::kFailed:
        event.insert("event", "failed");
        insert_notes(event, result);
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

  void case_interrupted(std::size_t, std::string_view name, const CaseResult& result) override {
    JsonValue event = JsonValue::object();
    event.insert("type", "test").insert("event", "interrupted").insert("name", name);
    insert_left_running(event, result);
    insert_notes(event, result);
    emit_line(event);
  }

  void run_interrupted(std::string_view interrupt_name, std::span<const std::string_view> running,
                       double) override {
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
  // What a case left for a rerun by hand, as members of its event.
  static void insert_notes(JsonValue& event, const CaseResult& result) {
    if (!result.rerun.empty()) {
      event.insert("rerun", result.rerun);
    }
    if (!result.kept_home.empty()) {
      event.insert("kept_home", result.kept_home);
    }
    if (!result.left_behind.empty()) {
      event.insert("left_behind", result.left_behind);
    }
  }

  // What the case's runs ended that its tool had left running: how many ("counted": false
  // where the system cannot count them) and the commands known.
  static void insert_left_running(JsonValue& event, const CaseResult& result) {
    if (!result.left_running.any()) {
      return;
    }
    JsonValue commands = JsonValue::array();
    for (const std::string& command : result.left_running.commands) {
      commands.push_back(shown_command(command));
    }
    JsonValue ended = JsonValue::object();
    ended.insert("ended", result.left_running.count)
        .insert("counted", !result.left_running.uncounted)
        .insert("commands", std::move(commands));
    event.insert("left_running", std::move(ended));
  }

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

// A file that the JUnit report keeps its written parts in until the run is over, in a temporary
// directory of its own. On POSIX the directory goes at once, the open file with it, so that not
// even a killed run leaves it on disk; elsewhere it goes when the report is done.
class SpillFile {
 public:
  // Throws Error naming the file when it cannot be created.
  explicit SpillFile(std::string_view name) : dir_(TempDir::create()) {
    const std::string path = join_path(dir_.path(), name);
    file_.reset(open_file_stream(path, "w+b"));
    if (!file_) {
      throw open_file_stream_error(errno, "create temporary file", path);
    }
    if (remove_tree(dir_.path())) {
      dir_.keep();
    }
    out_.emplace(file_.get());
  }

  Output& out() noexcept { return *out_; }
  const Output& out() const noexcept { return *out_; }
  std::FILE* file() const noexcept { return file_.get(); }

 private:
  TempDir dir_;
  OwnedFile file_;
  std::optional<Output> out_;
};

// Copies `length` bytes of `from`, read from where it stands, to `to`. False, with `from`'s
// error, when they cannot be read back.
bool copy_bytes(std::FILE* from, std::uint64_t length, Output& to, StreamError& error) {
  std::vector<char> buffer(std::size_t{64} << 10);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::size_t got = std::fread(buffer.data(), 1, want, from);
    if (got == 0) {
      error = std::ferror(from) != 0 ? last_stream_error() : StreamError{EIO, 0};
      return false;
    }
    to.write(std::string_view(buffer.data(), got));
    length -= got;
  }
  return true;
}

// Writes one JUnit XML report for the run, valid against Jenkins' junit-10.xsd: a testsuite per
// round, its testcases in plan order whatever order they ended in, each failure with its message
// (and the rerun line in system-out), each ignored case skipped, each interrupted one an error,
// and a runner that failed as a whole as one error of the run. No message stays in memory past
// its case: each testcase is written to a file as it ends, each round's testsuite is put
// together from those in plan order when the round ends, and the document is copied out at the
// end, when the counts that head it are known.
class JunitReporter final : public Reporter {
 public:
  JunitReporter(std::FILE* out, const ReportStyle& style)
      : out_(out),
        rounds_(style.rounds),
        name_(style.junit_name.empty() ? std::string(program_name()) : style.junit_name) {}

  StreamError write_error() const noexcept override {
    if (out_.error()) {
      return out_.error();
    }
    if (spill_error_) {
      return spill_error_;
    }
    if (cases_ && cases_->out().error()) {
      return cases_->out().error();
    }
    return suites_ ? suites_->out().error() : StreamError{};
  }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  void list_finished(std::size_t) override {}

  void suite_started(std::size_t case_count) override {
    if (!cases_) {
      cases_.emplace("testcases.xml");
      suites_.emplace("testsuites.xml");
    }
    // Each round's cases overwrite the last round's, which are in the suites' file by now.
    std::rewind(cases_->file());
    slots_.assign(case_count, Slot{});
    round_ = Tally{};
    round_open_ = true;
    ++round_number_;
  }

  void case_started(std::string_view) override {}

  void case_finished(std::size_t position, std::string_view name,
                     const CaseResult& result) override {
    if (position >= slots_.size()) {
      return;
    }
    Output& out = cases_->out();
    Slot& slot = slots_[position];
    if (std::fgetpos(cases_->file(), &slot.start) != 0) {
      note_spill_error(last_stream_error());
    }
    const std::uint64_t before = out.written();
    write_testcase(out, name, result);
    slot.kind = Slot::kWritten;
    slot.length = out.written() - before;
    round_.count(result.verdict == CaseResult::kFailed    ? &Tally::failures
                 : result.verdict == CaseResult::kIgnored ? &Tally::skipped
                                                          : nullptr,
                 result.elapsed_seconds);
  }

  void suite_finished(const RunSummary& summary) override {
    round_.seconds = summary.elapsed_seconds;
    close_round();
  }

  // A report written at the end has no place for progress.
  void case_slow(std::string_view, bool) override {}

  // Kept until the round ends: the interrupt's name comes after it.
  void case_interrupted(std::size_t position, std::string_view name,
                        const CaseResult& result) override {
    if (position >= slots_.size()) {
      return;
    }
    Slot& slot = slots_[position];
    slot.kind = Slot::kInterrupted;
    slot.name = std::string(name);
    // Not the message, which may hold the tool's whole output: the interrupt is what ended it.
    slot.interrupted.elapsed_seconds = result.elapsed_seconds;
    slot.interrupted.rerun = result.rerun;
    slot.interrupted.kept_home = result.kept_home;
    slot.interrupted.left_behind = result.left_behind;
    slot.interrupted.left_running = result.left_running;
    round_.count(&Tally::errors, result.elapsed_seconds);
  }

  void run_interrupted(std::string_view interrupt_name, std::span<const std::string_view>,
                       double elapsed_seconds) override {
    interrupted_by_ = "interrupted by " + std::string(interrupt_name);
    // A case that ended as interrupted records the stop; with none (the interrupt came before
    // any case was taken, between rounds, or after the last verdict) the runner records it, or
    // the cases that did end would read as a clean run.
    const bool recorded = round_open_ && std::ranges::any_of(slots_, [](const Slot& slot) {
                            return slot.kind == Slot::kInterrupted;
                          });
    if (!recorded) {
      runner_errors_.push_back({interrupted_by_ + "; the run was stopped", "interrupted"});
    }
    if (round_open_) {
      // The round's wall time, not the sum of its cases': they ran side by side.
      round_.seconds = elapsed_seconds;
    }
    close_round();
  }

  void run_failed(std::string_view message) override {
    runner_errors_.push_back({std::string(message), "runner"});
  }

  void run_finished() override {
    if (round_open_) {
      close_round();
    }
    // Cases whose testcases could not be kept cannot be counted either: a document of counts
    // without their elements would contradict itself. The runner's error then says why.
    const StreamError spill_error = spill_failure();
    Tally run = spill_error ? Tally{} : run_;
    if (spill_error) {
      runner_errors_.push_back(
          {"the JUnit report lost its testcases: writing its temporary file "
           "failed: " +
               describe_stream_error(spill_error),
           "runner"});
    }
    run.tests += runner_errors_.size();
    run.errors += runner_errors_.size();
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
    text += attribute("name", name_);
    // junit-10.xsd allows no skipped count here, only on each testsuite.
    text += attribute("tests", std::to_string(run.tests));
    text += attribute("failures", std::to_string(run.failures));
    text += attribute("errors", std::to_string(run.errors));
    text += attribute("time", time_text(run.seconds));
    text += ">\n";
    out_.write(text);
    if (suites_ && !spill_error) {
      std::rewind(suites_->file());
      copy_from(*suites_, suites_written_);
    }
    if (!runner_errors_.empty()) {
      // Its own testsuite, so that CI shows it beside the cases instead of a green run.
      Tally failed;
      failed.tests = runner_errors_.size();
      failed.errors = runner_errors_.size();
      text = "  <testsuite";
      text += attribute("name", name_);
      text += counts(failed);
      text += ">\n";
      out_.write(text);
      for (const RunnerError& error : runner_errors_) {
        text = "    <testcase";
        text += attribute("name", "case runner");
        text += attribute("classname", name_);
        text += attribute("time", time_text(0.0));
        text += ">\n      <error";
        out_.write(text);
        write_streamed_attribute(out_, "message", error.message);
        out_.write(attribute("type", error.type) + "/>\n    </testcase>\n");
      }
      out_.write("  </testsuite>\n");
    }
    out_.emit("</testsuites>\n");
  }

 private:
  // Where one planned case of the round stands.
  struct Slot {
    enum Kind { kNotRun, kWritten, kInterrupted };
    Kind kind = kNotRun;
    // For a written testcase: where it starts in the cases' file (an fpos_t, which reaches past
    // what a long offset can on Windows), and how long it is.
    std::fpos_t start{};
    std::uint64_t length = 0;
    // For an interrupted case: its name, time and notes, without its message.
    std::string name;
    CaseResult interrupted;
  };
  struct RunnerError {
    std::string message;
    std::string_view type;
  };
  struct Tally {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    double seconds = 0.0;

    // One more case, counted under `kind` unless it passed.
    void count(std::size_t Tally::*kind, double case_seconds) noexcept {
      ++tests;
      if (kind != nullptr) {
        ++(this->*kind);
      }
      seconds += case_seconds;
    }

    void add(const Tally& other) noexcept {
      tests += other.tests;
      failures += other.failures;
      errors += other.errors;
      skipped += other.skipped;
      seconds += other.seconds;
    }
  };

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
  static void write_streamed_attribute(Output& out, std::string_view name, std::string_view value) {
    out.write(" ");
    out.write(name);
    out.write("=\"");
    write_escaped(out, value, XmlPlace::kAttribute);
    out.write("\"");
  }

  static void write_escaped(Output& out, std::string_view text, XmlPlace place) {
    write_xml_escaped(text, place, [&out](std::string_view piece) { out.write(piece); });
  }

  // What a case left for a rerun by hand, as its system-out; nothing when it left none.
  static void write_notes(Output& out, const CaseResult& result) {
    std::string notes = left_running_text(result.left_running);
    if (!notes.empty()) {
      notes += "\n";
    }
    notes += rerun_text(result.rerun, result.kept_home, result.left_behind);
    if (!notes.empty()) {
      out.write("      <system-out>");
      write_escaped(out, notes, XmlPlace::kContent);
      out.write("</system-out>\n");
    }
  }

  std::string testcase_head(std::string_view name, double seconds) const {
    std::string text = "    <testcase";
    text += attribute("name", name);
    text += attribute("classname", name_);
    text += attribute("time", time_text(seconds));
    return text;
  }

  void write_testcase(Output& out, std::string_view name, const CaseResult& result) const {
    std::string text = testcase_head(name, result.elapsed_seconds);
    switch (result.verdict) {
      case CaseResult::kPassed:
        if (!result.left_running.any()) {
          text += "/>\n";
          out.write(text);
          break;
        }
        text += ">\n";
        out.write(text);
        write_notes(out, result);
        out.write("    </testcase>\n");
        break;
      case CaseResult::kIgnored:
        text += ">\n      <skipped";
        out.write(text);
        write_streamed_attribute(out, "message", result.message);
        out.write("/>\n    </testcase>\n");
        break;
      case CaseResult::kFailed: {
        // The first line heads the failure in most CI views; the whole message follows.
        const std::string_view message = result.message;
        std::string_view headline = message.substr(0, message.find('\n'));
        if (headline.ends_with('\r')) {
          headline.remove_suffix(1);
        }
        text += ">\n      <failure";
        out.write(text);
        write_streamed_attribute(out, "message", headline);
        out.write(attribute("type", "failure"));
        out.write(">");
        write_escaped(out, message, XmlPlace::kContent);
        out.write("</failure>\n");
        write_notes(out, result);
        out.write("    </testcase>\n");
        break;
      }
    }
  }

  // Why a temporary file lost part of the report, flushing the suites' file first; no error
  // while none has.
  StreamError spill_failure() {
    if (suites_) {
      suites_->out().flush();
    }
    if (spill_error_) {
      return spill_error_;
    }
    if (cases_ && cases_->out().error()) {
      return cases_->out().error();
    }
    return suites_ ? suites_->out().error() : StreamError{};
  }

  void note_spill_error(const StreamError& error) noexcept {
    if (!spill_error_) {
      spill_error_ = error;
    }
  }

  // Copies `length` bytes of `spill`, from where it stands, to the report.
  void copy_from(SpillFile& spill, std::uint64_t length) {
    StreamError error;
    if (!spill_error_ && !copy_bytes(spill.file(), length, out_, error)) {
      note_spill_error(error);
    }
  }

  // Appends the round's testsuite, its cases in plan order, to the suites' file.
  void close_round() {
    if (!round_open_) {
      return;
    }
    round_open_ = false;
    std::string name(name_);
    if (rounds_ > 1) {
      name += " round " + std::to_string(round_number_);
    }
    Output& out = suites_->out();
    const std::uint64_t before = out.written();
    std::string text = "  <testsuite";
    text += attribute("name", name);
    text += counts(round_);
    text += ">\n";
    out.write(text);
    cases_->out().flush();
    for (Slot& slot : slots_) {
      if (slot.kind == Slot::kWritten && !spill_error_) {
        StreamError error;
        if (std::fsetpos(cases_->file(), &slot.start) != 0) {
          note_spill_error(last_stream_error());
        } else if (!copy_bytes(cases_->file(), slot.length, out, error)) {
          note_spill_error(error);
        }
      } else if (slot.kind == Slot::kInterrupted) {
        text = testcase_head(slot.name, slot.interrupted.elapsed_seconds);
        text += ">\n      <error";
        text += attribute("message", interrupted_by_);
        text += attribute("type", "interrupted");
        text += "/>\n";
        out.write(text);
        write_notes(out, slot.interrupted);
        out.write("    </testcase>\n");
      }
    }
    out.write("  </testsuite>\n");
    suites_written_ += out.written() - before;
    run_.add(round_);
    slots_.clear();
  }

  Output out_;
  std::size_t rounds_;
  // The testsuites' name and the testcases' classname.
  std::string name_;
  // Created when the first round starts: a listing needs none.
  std::optional<SpillFile> cases_;
  std::optional<SpillFile> suites_;
  std::uint64_t suites_written_ = 0;
  StreamError spill_error_;
  std::vector<Slot> slots_;
  Tally round_;
  Tally run_;
  bool round_open_ = false;
  std::size_t round_number_ = 0;
  std::string interrupted_by_ = "interrupted";
  // What stopped the runner as a whole, when something did, each written as an error testcase
  // of its own.
  std::vector<RunnerError> runner_errors_;
};

// Passes each event to two reporters.
class TeeReporter final : public Reporter {
 public:
  TeeReporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  StreamError write_error() const noexcept override {
    const StreamError error = first_->write_error();
    return error ? error : second_->write_error();
  }

  void list_case(const CaseDescriptor& descriptor) override {
    first_->list_case(descriptor);
    second_->list_case(descriptor);
  }
  void list_finished(std::size_t count) override {
    first_->list_finished(count);
    second_->list_finished(count);
  }
  void suite_started(std::size_t case_count) override {
    first_->suite_started(case_count);
    second_->suite_started(case_count);
  }
  void case_started(std::string_view name) override {
    first_->case_started(name);
    second_->case_started(name);
  }
  void case_finished(std::size_t position, std::string_view name,
                     const CaseResult& result) override {
    first_->case_finished(position, name, result);
    second_->case_finished(position, name, result);
  }
  void suite_finished(const RunSummary& summary) override {
    first_->suite_finished(summary);
    second_->suite_finished(summary);
  }
  void case_slow(std::string_view name, bool output_held) override {
    first_->case_slow(name, output_held);
    second_->case_slow(name, output_held);
  }
  void case_interrupted(std::size_t position, std::string_view name,
                        const CaseResult& result) override {
    first_->case_interrupted(position, name, result);
    second_->case_interrupted(position, name, result);
  }
  void run_interrupted(std::string_view interrupt_name, std::span<const std::string_view> running,
                       double elapsed_seconds) override {
    first_->run_interrupted(interrupt_name, running, elapsed_seconds);
    second_->run_interrupted(interrupt_name, running, elapsed_seconds);
  }
  void run_failed(std::string_view message) override {
    first_->run_failed(message);
    second_->run_failed(message);
  }
  void run_finished() override {
    first_->run_finished();
    second_->run_finished();
  }

 private:
  std::unique_ptr<Reporter> first_;
  std::unique_ptr<Reporter> second_;
};

}  // namespace

std::unique_ptr<Reporter> make_reporter(ReportFormat format, std::FILE* out,
                                        const ReportStyle& style) {
  switch (format) {
    case ReportFormat::kTerse:
      return std::make_unique<TerseReporter>(out, style);
    case ReportFormat::kJson:
      return std::make_unique<JsonReporter>(out);
    case ReportFormat::kJunit:
      return std::make_unique<JunitReporter>(out, style);
    case ReportFormat::kPretty:
      break;
  }
  return std::make_unique<PrettyReporter>(out, style);
}

std::unique_ptr<Reporter> make_tee_reporter(std::unique_ptr<Reporter> first,
                                            std::unique_ptr<Reporter> second) {
  return std::make_unique<TeeReporter>(std::move(first), std::move(second));
}

}  // namespace platform
