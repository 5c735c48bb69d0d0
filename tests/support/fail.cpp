#include "support/fail.hpp"

#include "platform/core/byte_search.hpp"
#include "platform/runner/case_failure.hpp"

namespace suite {

void fail(std::string message) {
  throw platform::CaseFailure(std::move(message));
}

void fail_unexpected(const std::exception& error) {
  fail(std::string("unexpected error: ") + error.what());
}

bool contains(std::string_view text, std::string_view needle) noexcept {
  return platform::find_bytes(text, needle) != std::string_view::npos;
}

}  // namespace suite
