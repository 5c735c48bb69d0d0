#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/env_changes.hpp"

namespace platform::windows {

// Whether two names are one variable's, as the system's own look-up folds case.
bool same_env_name(std::wstring_view a, std::wstring_view b) noexcept;

// The entries ("NAME=VALUE") of this process's environment as the system holds them, in UTF-16
// and in its order, hidden ones such as "=C:=C:\work" included. Throws Error.
std::vector<std::wstring> environment_entries();

// The environment block that CreateProcessW takes: `entries` with `changes` applied by
// apply_env_changes's rules (a name matches whatever its case), sorted by name without regard to
// case as Windows expects, each entry ended by a NUL and the block by one more. Entries that no
// change names pass through as they are, even when they are not valid UTF-16. Throws Error
// (kInvalidInput) for a change whose name or value is not valid UTF-8.
std::wstring environment_block(std::vector<std::wstring> entries,
                               const std::vector<EnvChange>& changes);

}  // namespace platform::windows
