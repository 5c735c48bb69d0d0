#pragma once

namespace platform {

// Every selected case passed (or the listing or help was printed).
inline constexpr int kExitSuccess = 0;
// A case failed, or the command line was invalid, or the runner failed as a whole (it says
// "error: ..." on standard error), or the report or the --junit file could not be written: the
// report outgrew the file size limit, or its reader went away where that does not end the
// process (on Windows, or with SIGPIPE ignored from the start).
inline constexpr int kExitFailure = 101;

}  // namespace platform
