#include "platform/runner/junit_reporter.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/version.hpp"
#include "platform/core/xml_text.hpp"
#include "platform/runner/case_context.hpp"
#include "platform/runner/report_lines.hpp"
#include "platform/runner/report_output.hpp"
#include "platform/runner/spill_file.hpp"

namespace platform {
namespace {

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
    ReportOutput& out = cases_->out();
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
    slot.interrupted.outside_home = result.outside_home;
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
  static void write_streamed_attribute(ReportOutput& out, std::string_view name,
                                       std::string_view value) {
    out.write(" ");
    out.write(name);
    out.write("=\"");
    write_escaped(out, value, XmlPlace::kAttribute);
    out.write("\"");
  }

  static void write_escaped(ReportOutput& out, std::string_view text, XmlPlace place) {
    write_xml_escaped(text, place, [&out](std::string_view piece) { out.write(piece); });
  }

  // What a case left for a rerun by hand, as its system-out; nothing when it left none.
  static void write_notes(ReportOutput& out, const CaseResult& result) {
    std::string notes = left_running_text(result.left_running);
    if (!notes.empty()) {
      notes += "\n";
    }
    if (result.outside_home.any()) {
      notes += kOutsideHomeHeading;
      notes += "\n";
      for (const std::string& line : outside_home_lines(result.outside_home)) {
        notes += "    " + line + "\n";
      }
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

  void write_testcase(ReportOutput& out, std::string_view name, const CaseResult& result) const {
    std::string text = testcase_head(name, result.elapsed_seconds);
    switch (result.verdict) {
      case CaseResult::kPassed:
        if (!result.left_running.any() && !result.outside_home.any()) {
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
    ReportOutput& out = suites_->out();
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

  ReportOutput out_;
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

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(std::FILE* out, const ReportStyle& style) {
  return std::make_unique<JunitReporter>(out, style);
}

}  // namespace platform
