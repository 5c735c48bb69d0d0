#include "support/live_session.hpp"

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/json_writer.hpp"
#include "support/fail.hpp"

namespace suite {

std::string live_session_record(std::string_view yurn_id, std::string_view session_id,
                                std::uint32_t pid, std::uint64_t parent_pid) {
  platform::JsonValue record = platform::JsonValue::object();
  record.insert("yurn_id", yurn_id)
      .insert("started", "2026-05-16 00:00:00 PDT")
      .insert("mode", "listen")
      .insert("pid", pid)
      .insert("session_id", session_id)
      .insert("state", "live")
      .insert("parent_pid", parent_pid);
  return record.dump();
}

void write_live_session(const std::string& home, std::string_view yurn_id,
                        std::string_view session_id) {
  try {
    const std::string folder = platform::join_path(platform::join_path(home, "yurnery"), yurn_id);
    platform::create_directories(folder);
    platform::write_file(platform::join_path(folder, "ready"), "");
    // The instance belongs to this process, which outlives the tool run it is recorded for.
    const std::uint64_t parent_pid = platform::current_process_id();
    const std::string record =
        live_session_record(yurn_id, session_id, platform::current_process_id(), parent_pid);
    platform::write_file(platform::join_path(folder, "info.json"), record);
  } catch (const platform::Error& error) {
    fail_unexpected(error);
  }
}

}  // namespace suite
