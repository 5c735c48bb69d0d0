#pragma once

#include <cstddef>
#include <string_view>

// The search that each system's C library gives, which each backend defines. Internal to
// byte_search.cpp.
namespace platform::detail {

// Position of the first `needle` (not empty) in `haystack`, or std::string_view::npos.
std::size_t system_find_bytes(std::string_view haystack, std::string_view needle) noexcept;

}  // namespace platform::detail
