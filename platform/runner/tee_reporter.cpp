/*
 * Lets one run feed two reporters as if they were one. Each event is handed on in the caller's own
 * thread with the same arguments, and the second reporter sees it only after the first has
 * returned. No state is kept besides the two owned reporters, and nothing is locked or caught
 * here: an exception from the first keeps that event from the second.
 */
#include "platform/runner/tee_reporter.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace platform {
namespace {

// Passes each event to two reporters.
class TeeReporter final : public Reporter {
 public:
  TeeReporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  StreamError write_error() const noexcept override {
    const StreamError error = first_->write_error();
    // The second reporter is asked only when the first has no error, so when both have failed the
    // second's error stays unseen.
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
  // Both reporters view the same names through the span; nothing is copied for either.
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
  // Members are destroyed in reverse order, so the second reporter goes before the first.
  std::unique_ptr<Reporter> first_;
  std::unique_ptr<Reporter> second_;
};

}  // namespace

std::unique_ptr<Reporter> make_tee_reporter(std::unique_ptr<Reporter> first,
                                            std::unique_ptr<Reporter> second) {
  // Neither pointer may be null, since events go through both unchecked.
  return std::make_unique<TeeReporter>(std::move(first), std::move(second));
}

}  // namespace platform
