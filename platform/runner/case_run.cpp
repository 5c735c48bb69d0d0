#include "platform/runner/case_run.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runner/case_context.hpp"
#include "platform/runner/case_failure.hpp"

namespace platform {
namespace {

// What a failed case is recorded with when memory ran out while its own message was being
// kept: short, so that it can still be had when a large message could not.
constexpr std::string_view kMessageLost =
    "the case failed, but its failure message was lost: out of memory";

// What a case that ran out of memory fails with: a bare "std::bad_alloc" would read as the
// case's own message.
constexpr std::string_view kOutOfMemory =
    "the case failed, but its failure message could not be built: out of memory "
    "(std::bad_alloc)";

CaseResult message_lost() noexcept {
  CaseResult result{CaseResult::kFailed, {}};
  try {
    result.message = kMessageLost;
  } catch (...) {
    // Not even that much memory: the verdict stands without a message.
  }
  return result;
}

// Calls the body and turns however it ended into a failure message, or nullopt if it returned.
// Throws std::bad_alloc when the message cannot be kept.
std::optional<std::string> call_body(void (*body)()) {
  if (body == nullptr) {
    return std::string("case has no body");
  }
  try {
    body();
  } catch (CaseFailure& failure) {
    return failure.take_message();
  } catch (const std::bad_alloc&) {
    return std::string(kOutOfMemory);
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("case aborted with an exception of unknown type");
  }
  return std::nullopt;
}

CaseResult judge_case(const CaseDescriptor& descriptor) {
  std::optional<std::string> abort_message = call_body(descriptor.body);
  const ExpectedAbort& expected = descriptor.expected_abort;
  if (!expected.expected) {
    if (abort_message) {
      return {CaseResult::kFailed, std::move(*abort_message)};
    }
    return {CaseResult::kPassed, {}};
  }
  if (!abort_message) {
    return {CaseResult::kFailed, "case returned but was expected to abort"};
  }
  if (expected.message && abort_message->find(*expected.message) == std::string::npos) {
    std::string text = "abort message did not contain the expected text\n  message: ";
    text += *abort_message;
    text += "\n expected substring: ";
    text += *expected.message;
    return {CaseResult::kFailed, std::move(text)};
  }
  return {CaseResult::kPassed, {}};
}

}  // namespace

CaseResult run_case(const CaseDescriptor& descriptor, bool keep_home, RunControl& control,
                    CaseActivity& activity) noexcept {
  const auto started = std::chrono::steady_clock::now();
  CaseResult result;
  try {
    CaseContext context(keep_home, &control, &activity);
    {
      const CaseContext::Scope scope(&context);
      result = judge_case(descriptor);
    }
    // With --outside-home fail, a case whose checks passed fails for what its tool reached; one
    // that failed a check keeps that message, and its report lists what was reached all the same.
    if (result.verdict == CaseResult::kPassed && !context.outside_home_failure().empty()) {
      result = {CaseResult::kFailed, context.outside_home_failure()};
    }
    // A directory left behind fails a case that otherwise passed: nothing may stay on disk
    // unreported. Said with the removal's own error, as a setup step that went wrong.
    if (result.verdict == CaseResult::kPassed && context.left_something()) {
      result = {
          CaseResult::kFailed,
          "unexpected error: " + (context.left_behind_reason().empty()
                                      ? "could not remove a directory: " + context.left_behind()
                                      : context.left_behind_reason())};
    } else if (result.verdict == CaseResult::kFailed) {
      try {
        result.rerun = context.rerun();
        result.kept_home = context.kept_home();
        result.left_behind = context.left_behind();
      } catch (...) {
        // The notes are a convenience beside the verdict; the failure and its message stand.
        result.rerun.clear();
        result.kept_home.clear();
        result.left_behind.clear();
      }
    }
    try {
      result.left_running = context.left_running();
    } catch (...) {
      // Only the commands need memory; the count still says it.
      result.left_running =
          LeftRunning{context.left_running().count, context.left_running().uncounted, {}};
    }
    try {
      result.outside_home = context.outside_home();
    } catch (...) {
      // Only the paths need memory; their number still says that something was reached.
      result.outside_home = OutsideHome{};
      result.outside_home.more =
          context.outside_home().accesses.size() + context.outside_home().more;
    }
  } catch (...) {
    // Only building a message can throw here (std::bad_alloc, or std::length_error for one
    // past what a string holds); either way the message is what is lost.
    result = message_lost();
  }
  result.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace platform
