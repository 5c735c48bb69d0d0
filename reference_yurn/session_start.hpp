#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yurn {

inline constexpr std::string_view kUsage = "usage: yurn plugin-session-start\n";

// Everything `yurn plugin-session-start` takes from its process, gathered by the caller so that
// the decision itself never touches the process environment or standard input.
struct SessionStartInput {
  // The whole of standard input: the session-start event.
  std::string stdin_bytes;
  // YURN_HANDOFF_CHILD: "1" inside a hand-off child.
  std::optional<std::string> handoff_child;
  // YURN_SESSION_ID: names the session when set, ahead of the event's session_id.
  std::optional<std::string> session_id_env;
  // VTL_HOME: the instance home when set and non-empty.
  std::optional<std::string> vtl_home;
  // HOME: the instance home is HOME/.vtl when VTL_HOME gives none.
  std::optional<std::string> home;
};

// What to print on each stream, byte for byte, and the exit status to end with.
struct SessionStartResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Answers one session-start event. Reads the instance home only for an event whose source is
// "clear"; never writes anything. Errors come back as exit code 1 and a one-line message in
// `err`, never as an exception, except for running out of memory.
SessionStartResult plugin_session_start(const SessionStartInput& input);

}  // namespace yurn
