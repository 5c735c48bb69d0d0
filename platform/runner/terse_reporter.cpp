/*
 * Prints a mark per finished case on a shared line. Text that may follow a mark first asks
 * end_marks() to close that line, so one flag ties the events together: a mark sets it and the
 * newline clears it. The methods take no lock of their own.
 */
#include "platform/runner/terse_reporter.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "platform/runner/report_lines.hpp"
#include "platform/runner/report_output.hpp"

namespace platform {
namespace {

class TerseReporter final : public Reporter {
 public:
  TerseReporter(std::FILE* out, const ReportStyle& style) : out_(out), style_(style) {}

  StreamError write_error() const noexcept override { return out_.error(); }

  void list_case(const CaseDescriptor& descriptor) override { out_.emit(listing_line(descriptor)); }

  void list_finished(std::size_t) override {}

  void suite_started(std::size_t case_count) override {
    out_.emit("running " + count_of_tests(case_count) + "\n");
  }

  // A case shows up only once it finishes, unless it is slow or interrupted.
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
    // Set before the blocks below, whose first end_marks() must see this case's mark.
    marks_written_ = true;
    // A line of its own, after the case's mark.
    if (const std::string ended = left_running_line(name, result, style_); !ended.empty()) {
      out_.emit(end_marks() + ended);
    }
    if (const std::string reached = outside_home_block(name, result, style_); !reached.empty()) {
      // When both texts are printed, the call above has cleared the flag, so no blank line comes
      // between them.
      out_.emit(end_marks() + reached);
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

  // The message is not printed here; only an open line of marks is ended.
  void run_failed(std::string_view) override { out_.emit(end_marks()); }

 private:
  // Reads and clears the flag in one step: after "..F" the first call gives a newline, the next an
  // empty string.
  std::string end_marks() { return std::exchange(marks_written_, false) ? "\n" : ""; }

  ReportOutput out_;
  ReportStyle style_;
  bool marks_written_ = false;
};

}  // namespace

std::unique_ptr<Reporter> make_terse_reporter(std::FILE* out, const ReportStyle& style) {
  return std::make_unique<TerseReporter>(out, style);
}

}  // namespace platform
