#pragma once

namespace platform {

// Every selected case passed (or the listing or help was printed).
inline constexpr int kExitSuccess = 0;
// A case failed, or the command line was invalid.
inline constexpr int kExitFailure = 101;

}  // namespace platform
