#include "support/live_session.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/json_writer.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/runner/case_context.hpp"
#include "support/fail.hpp"

namespace suite {
namespace {

// Leaves the running case a shell step that records the instance again for a rerun by hand,
// owned by the pasting shell ($$), which, like the suite for the case, starts the tool and
// outlives it: the suite's own process is gone by then.
void note_rerun_step(std::string_view yurn_id, std::string_view session_id) {
  platform::CaseContext* context = platform::CaseContext::current();
  if (context == nullptr) {
    return;
  }
  try {
    // The pids are spliced in where these stand; no other part of the record holds this.
    const std::string stand_in = std::to_string(std::numeric_limits<std::uint32_t>::max());
    const std::string record =
        live_session_record(yurn_id, session_id, std::numeric_limits<std::uint32_t>::max(),
                            std::numeric_limits<std::uint32_t>::max());
    const std::size_t pid_at = record.find(stand_in);
    const std::size_t parent_at = record.find(stand_in, pid_at + stand_in.size());
    if (pid_at == std::string::npos || parent_at == std::string::npos) {
      return;
    }
    const std::string folder =
        "\"$home\"/" + platform::shell_quote("yurnery/" + std::string(yurn_id));
    std::string step = "mkdir -p " + folder + " && : > " + folder + "/ready && printf '%s' ";
    step += platform::shell_quote(record.substr(0, pid_at)) + " \"$$\" ";
    step += platform::shell_quote(
        record.substr(pid_at + stand_in.size(), parent_at - pid_at - stand_in.size()));
    step += " \"$$\" " + platform::shell_quote(record.substr(parent_at + stand_in.size()));
    step += " > " + folder + "/info.json";
    context->add_rerun_step(std::move(step));
  } catch (const std::exception&) {
    // The rerun line then says that it cannot redo the case's preparation.
    context->add_rerun_step({});
  }
}

}  // namespace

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
  note_rerun_step(yurn_id, session_id);
}

}  // namespace suite
