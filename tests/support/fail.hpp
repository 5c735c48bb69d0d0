#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace suite {

// Ends the running case with `message`, byte for byte.
[[noreturn]] void fail(std::string message);

// Ends the running case for a setup step that went wrong in a way the suite has no words of its
// own for: "unexpected error: " followed by the error.
[[noreturn]] void fail_unexpected(const std::exception& error);

// Exact, case-sensitive byte search anywhere in `text`.
bool contains(std::string_view text, std::string_view needle) noexcept;

}  // namespace suite
