#pragma once

#include <windows.h>

namespace platform::windows {

// The console control handler that InterruptWatcher installs while it lives, which the system
// calls on a thread of its own for each console control event: Ctrl-C and Ctrl-Break are handed
// to the watcher (TRUE); a console that closes, a logoff or a shutdown too, and then it does not
// return, since the system ends the process as soon as it does (the run ends the process itself
// once its cases have ended). With no watcher, or for another event, it leaves the event to the
// next handler (FALSE). Declared for the tests: the system raises no console event for a process
// without a console, as under wine without a display.
BOOL WINAPI on_console_control_event(DWORD event);

}  // namespace platform::windows
