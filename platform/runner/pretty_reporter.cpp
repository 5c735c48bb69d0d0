/*
 * Turns the events of a run into text for people, handing each piece to one ReportOutput as its
 * event arrives, so cases appear in the order they end rather than in plan order. Nothing is
 * collected between events. A failed case prints only its verdict when it ends; its message and
 * rerun lines come later, from the summary that suite_finished passes to write_closing.
 */
#include "platform/runner/pretty_reporter.hpp"

#include <string>
#include <string_view>

#include "platform/runner/report_lines.hpp"
#include "platform/runner/report_output.hpp"

namespace platform {
namespace {

class PrettyReporter final : public Reporter {
 public:
  PrettyReporter(std::FILE* out, const ReportStyle& style) : out_(out), style_(style) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  // The benchmark count is fixed text: a count of 1 gives a blank line, then "1 test, 0
  // benchmarks".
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

  // The verdict and the notes below it are built as one string and emitted once, which keeps them
  // together. An ignored "beta" with the message "later" reads "test beta ... ignored, later";
  // with an empty message the comma goes too.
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
    // Both are empty when the case has nothing to note, so such a case stays on one line.
    line += left_running_line(name, result, style_);
    line += outside_home_block(name, result, style_);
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
  ReportOutput out_;
  ReportStyle style_;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(std::FILE* out, const ReportStyle& style) {
  return std::make_unique<PrettyReporter>(out, style);
}

}  // namespace platform
