#pragma once

#include <string_view>

namespace platform::detail {

// The conventional name of a signal ("SIGKILL"); empty for a number without one.
std::string_view signal_name(int signal) noexcept;

}  // namespace platform::detail
