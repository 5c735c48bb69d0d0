#pragma once

#include <windows.h>

#include "platform/core/child_process.hpp"

namespace platform::windows {

// How a child that exited with `code` ended: kTerminated from 0x80000000 up (an NTSTATUS warning
// or error, which no program exits with on purpose), kExited below.
ExitStatus exit_status_from_code(DWORD code) noexcept;

}  // namespace platform::windows
