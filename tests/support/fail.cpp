#include "support/fail.hpp"

#include <new>
#include <string>

#include "platform/core/byte_search.hpp"
#include "platform/runner/case_failure.hpp"

namespace suite {

void fail(std::string message) {
  throw platform::CaseFailure(std::move(message));
}

void fail_showing(std::string_view headline, std::string_view output) {
  std::string message;
  try {
    message.reserve(headline.size() + output.size());
    message += headline;
    message += output;
  } catch (const std::bad_alloc&) {
    message = std::string();  // Gives back what the attempt took.
    fail_without_output(headline);
  }
  fail(std::move(message));
}

void fail_without_output(std::string_view headline) {
  // Small next to the output that did not fit, so it is most likely still there to be had.
  const std::string_view first_line = headline.substr(0, headline.find('\n'));
  std::string message;
  message.reserve(first_line.size() + 80);
  message += first_line;
  message += "\n(the output is not shown: out of memory while the message was built)";
  fail(std::move(message));
}

void fail_unexpected(const std::exception& error) {
  fail(std::string("unexpected error: ") + error.what());
}

bool contains(std::string_view text, std::string_view needle) noexcept {
  return platform::find_bytes(text, needle) != std::string_view::npos;
}

}  // namespace suite
