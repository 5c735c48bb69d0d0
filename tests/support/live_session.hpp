#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace suite {

// The compact info.json text of a live tool instance: yurn_id, started, mode, pid, session_id,
// state, parent_pid, in that order.
std::string live_session_record(std::string_view yurn_id, std::string_view session_id,
                                std::uint32_t pid, std::uint64_t parent_pid);

// Records a live tool instance under `home`, owned by this process: creates
// yurnery/<yurn_id>/, an empty `ready` marker in it, and then `info.json`. Fails the case with
// "unexpected error: ..." when a directory or file cannot be written.
void write_live_session(const std::string& home, std::string_view yurn_id,
                        std::string_view session_id);

}  // namespace suite
