#pragma once

#include <string>
#include <vector>

#include "platform/core/child_process.hpp"

namespace platform::windows {

// The entries ("NAME=VALUE") of this process's environment as the system holds them, in UTF-16
// and in its order, hidden ones such as "=C:=C:\work" included. Throws Error.
std::vector<std::wstring> environment_entries();

// The environment block that CreateProcessW takes: `entries` with `changes` applied as
// apply_env_changes does (names compared as the system compares them, whatever their case: a
// set replaces the first entry of any spelling, under the change's spelling, and drops the
// others; a removal drops them all), sorted by name without regard to case as Windows expects,
// each entry ended by a NUL and the block by one more. Entries that no change names pass
// through as they are, even when they are not valid UTF-16. Throws Error (kInvalidInput) for a
// change whose name or value is not valid UTF-8.
std::wstring environment_block(std::vector<std::wstring> entries,
                               const std::vector<EnvChange>& changes);

}  // namespace platform::windows
