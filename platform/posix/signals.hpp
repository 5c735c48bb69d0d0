#pragma once

#include <string>
#include <string_view>

namespace platform::posix {

// The conventional name of a signal ("SIGKILL"); empty for a number without one.
std::string_view signal_name(int signal) noexcept;

// The conventional name of a signal ("SIGINT"), or "signal N" for a number without one.
std::string signal_display_name(int signal);

// Whether `signal` is set to be ignored in this process.
bool signal_ignored(int signal) noexcept;

// Restores the default action of `signal`, unblocks it in the calling thread and raises it, so
// that the process ends the way it would have without the runner's handling. Returns only if
// the signal did not end the process.
void raise_with_default_action(int signal) noexcept;

// Sends `signal` to the process group `process_group`; a group that is gone is no error, and
// a group number that is not positive is never signalled.
void signal_process_group(int process_group, int signal) noexcept;

}  // namespace platform::posix
