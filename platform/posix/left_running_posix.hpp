#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "platform/core/child_process.hpp"

namespace platform::posix {

// Held across each start of a child and each search for what a child left running, so that a
// child being started is never taken for one left running. Makes room to note one more child, so
// that note_started cannot fail. On Linux the first call also makes this process the one that
// the orphans of its children's descendants are handed to. Throws std::bad_alloc.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_started_children();

// Records `pid` as a child that spawn() started and has not reaped; under
// lock_started_children().
void note_started(pid_t pid, const std::unique_lock<std::recursive_mutex>& held) noexcept;

// Forgets `pid`, which has been reaped. Never throws.
void note_reaped(pid_t pid) noexcept;

// How long the portable way waits for a process group it ended to be gone.
inline constexpr std::chrono::seconds kGroupGoneWithin{5};

// Once `pid`, started by spawn(), has exited and before it is reaped: ends with SIGKILL every
// process it started that still runs, reaps `pid` by calling `reap` once, waits until what it
// ended is gone, and returns what was ended. On Linux (with its orphans handed to this process)
// that is every descendant of `pid`, wherever it went; elsewhere its process group, whose
// members cannot be counted, which is waited for to empty for kGroupGoneWithin at most. Throws
// what `reap` throws, or std::bad_alloc.
LeftRunning end_left_running(pid_t pid, const std::function<void()>& reap);

}  // namespace platform::posix
