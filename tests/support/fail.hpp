#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace suite {

// Ends the running case with `message`, byte for byte.
[[noreturn]] void fail(std::string message);

// Ends the running case with `headline` followed by `output`, byte for byte. When memory is too
// short to join them (a large output), ends it with the headline's first line and a note that
// the output is left out, so that the report still names the check that failed.
[[noreturn]] void fail_showing(std::string_view headline, std::string_view output);

// What fail_showing does when memory is short: ends the running case with the first line of
// `headline` and a note that the output is not shown.
[[noreturn]] void fail_without_output(std::string_view headline);

// Ends the running case for a setup step that went wrong in a way the suite has no words of its
// own for: "unexpected error: " followed by the error.
[[noreturn]] void fail_unexpected(const std::exception& error);

// Exact, case-sensitive byte search anywhere in `text`.
bool contains(std::string_view text, std::string_view needle) noexcept;

}  // namespace suite
