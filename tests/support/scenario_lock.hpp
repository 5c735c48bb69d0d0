#pragma once

#include <mutex>

namespace suite {

// Serialises the scenarios: each one points the process's shared VTL_HOME at its own home, and
// the runner may start several cases at once. Made before main runs (constant-initialised where
// the library allows), so it exists, free, before any case starts.
extern std::mutex scenario_lock;

// Waits, without limit, until no other scenario holds scenario_lock, and holds it until the
// returned guard is released. A case that failed while holding it released it on the way out,
// so an earlier failure never stands in the way. The runner counts the waiting case as not yet
// running; should the run be interrupted meanwhile, the case fails at once instead.
[[nodiscard]] std::unique_lock<std::mutex> take_scenario_lock();

}  // namespace suite
