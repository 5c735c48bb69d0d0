#pragma once

#include "platform/core/child_process.hpp"

namespace platform::posix {

// Decodes a wait() status word.
ExitStatus exit_status_from_wait(int status) noexcept;

}  // namespace platform::posix
