#pragma once

#include <string_view>

// What crosses between the suite and `yurn plugin-session-start`: the fixed events it is fed
// and the texts its answers are searched for.
namespace suite {

// The agent session that every event names.
inline constexpr std::string_view FIXED_SESSION_ID = "00000000-0000-4000-8000-000000000000";

// Marks the auto-pick block in the tool's answer, angle brackets included.
inline constexpr std::string_view AUTO_PICK_TAG = "<vtl-live-auto-pick>";

// Any mention of auto-pick on standard error breaks a silent refusal.
inline constexpr std::string_view kAutoPickSilenceProbe = "auto-pick";

// The event-name member that the envelope line must carry, written without spaces.
inline constexpr std::string_view kSessionStartEventName = R"("hookEventName":"SessionStart")";

// A plain start-up of the fixed session.
inline constexpr std::string_view STARTUP_PAYLOAD =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";

// A start-up whose agent type is the wrapper agent.
inline constexpr std::string_view WRAPPER_AGENT_PAYLOAD =
    R"({"source":"startup","agent_type":"orlume","session_id":"00000000-0000-4000-8000-000000000000"})";

}  // namespace suite
