#include "session_start.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "json_reader.hpp"

namespace yurn {

namespace {

namespace fs = std::filesystem;

// The wrapper agent starts sessions on behalf of others; picking an instance for it would
// attach the wrapper instead of the agent it wraps.
constexpr std::string_view kWrapperAgent = "orlume";

constexpr std::string_view kEnvelopeHead =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")";
constexpr std::string_view kEnvelopeTail = "\"}}\n";

constexpr std::string_view kAutoPickContext =
    "<vtl-live-auto-pick>\n"
    "No live instance is attached to this session yet; pick one with `yurn attach`.\n"
    "</vtl-live-auto-pick>";

// A real record is a few hundred bytes; anything far larger is not one of ours and is not
// worth holding in memory.
constexpr std::uintmax_t kMaxRecordBytes = 1 << 20;

struct SessionStartEvent {
  std::optional<std::string> source;
  std::string session_id;
  std::optional<std::string> agent_type;
};

// The instance home exists but cannot be searched; unlike a bad record, this is reported,
// since answering "nothing attached" would hide a real instance.
class ScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::string> optional_string_member(const JsonValue& event, const std::string& name) {
  const JsonValue* value = event.find(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    throw JsonParseError("member \"" + name + "\" is not a string", value->offset);
  }
  return value->text;
}

SessionStartEvent read_event(std::string_view bytes) {
  const JsonValue document = parse_json(bytes);
  if (!document.is_object()) {
    throw JsonParseError("the event is not a JSON object", document.offset);
  }
  SessionStartEvent event;
  event.source = optional_string_member(document, "source");
  std::optional<std::string> session_id = optional_string_member(document, "session_id");
  if (!session_id) {
    throw JsonParseError("member \"session_id\" is missing", document.offset);
  }
  event.session_id = std::move(*session_id);
  event.agent_type = optional_string_member(document, "agent_type");
  return event;
}

// `escape_markup` also hides '<' and '>' behind \u escapes. Used for names taken from disk, so
// that no folder name can smuggle a tag into the answer.
void append_json_escaped(std::string& out, std::string_view text, bool escape_markup) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || (escape_markup && (c == '<' || c == '>'))) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
      continue;
    }
    out.push_back(c);
  }
}

std::string auto_pick_envelope() {
  std::string line(kEnvelopeHead);
  append_json_escaped(line, kAutoPickContext, false);
  line += kEnvelopeTail;
  return line;
}

std::string reorientation_envelope(std::string_view yurn_id) {
  std::string line(kEnvelopeHead);
  append_json_escaped(line, "<vtl-reorientation yurn_id=\"", false);
  append_json_escaped(line, yurn_id, true);
  append_json_escaped(line, "\">Resumed after clear; live instance ", false);
  append_json_escaped(line, yurn_id, true);
  append_json_escaped(line, " is still attached.</vtl-reorientation>", false);
  line += kEnvelopeTail;
  return line;
}

std::optional<fs::path> instance_home(const SessionStartInput& input) {
  if (input.vtl_home && !input.vtl_home->empty()) {
    return fs::path(*input.vtl_home);
  }
  if (input.home && !input.home->empty()) {
    return fs::path(*input.home) / ".vtl";
  }
  return std::nullopt;
}

// The whole file, or nothing when it cannot be read or is too large to be a record.
std::optional<std::string> read_record_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (in) {
    in.read(buffer, sizeof buffer);
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxRecordBytes) {
      return std::nullopt;
    }
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return content;
}

// A folder counts only once its instance has announced itself with `ready` and its record says
// it is live in `session_id`. Records that cannot be read or parsed belong to instances that are
// starting, stopping or broken, and none of those can be resumed.
bool is_live_instance_of(const fs::path& folder, std::string_view session_id) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || !fs::is_regular_file(folder / "ready", ec)) {
    return false;
  }
  const std::optional<std::string> content = read_record_file(folder / "info.json");
  if (!content) {
    return false;
  }
  JsonValue record;
  try {
    record = parse_json(*content);
  } catch (const JsonParseError&) {
    return false;
  }
  const JsonValue* state = record.find("state");
  const JsonValue* recorded_session = record.find("session_id");
  return state != nullptr && state->is_string() && state->text == "live" &&
         recorded_session != nullptr && recorded_session->is_string() &&
         recorded_session->text == session_id;
}

std::string describe(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The identifier of the live instance recorded for `session_id`, if any. Folder names are the
// instances' identifiers; when several match, the first by name wins so that the answer does
// not depend on directory order.
std::optional<std::string> find_live_instance(const fs::path& yurnery,
                                              std::string_view session_id) {
  std::error_code ec;
  fs::directory_iterator it(yurnery, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (ec) {
    throw ScanError("cannot list instance folders in " + yurnery.string() + ": " + describe(ec));
  }
  std::vector<std::string> matches;
  const fs::directory_iterator end;
  while (it != end) {
    const fs::path& folder = it->path();
    if (is_live_instance_of(folder, session_id)) {
      matches.push_back(folder.filename().string());
    }
    it.increment(ec);
    if (ec) {
      throw ScanError("cannot list instance folders in " + yurnery.string() + ": " + describe(ec));
    }
  }
  if (matches.empty()) {
    return std::nullopt;
  }
  return *std::min_element(matches.begin(), matches.end());
}

// A clear keeps the session but drops the agent's context, so the agent is told which instance
// is still attached. Auto-pick stays out of this path even when nothing is found, so that the
// two answers never meet in one session start.
SessionStartResult reorient_after_clear(const SessionStartInput& input,
                                        const SessionStartEvent& event) {
  const std::optional<fs::path> home = instance_home(input);
  if (!home) {
    return {1, "", "yurn: cannot locate the instance home: neither VTL_HOME nor HOME is set\n"};
  }
  const std::string& session_id = input.session_id_env ? *input.session_id_env : event.session_id;
  std::optional<std::string> yurn_id;
  try {
    yurn_id = find_live_instance(*home / "yurnery", session_id);
  } catch (const ScanError& error) {
    return {1, "", "yurn: " + std::string(error.what()) + "\n"};
  }
  if (!yurn_id) {
    return {0, "", ""};
  }
  return {0, reorientation_envelope(*yurn_id), ""};
}

}  // namespace

SessionStartResult plugin_session_start(const SessionStartInput& input) {
  SessionStartEvent event;
  try {
    event = read_event(input.stdin_bytes);
  } catch (const JsonParseError& error) {
    return {1, "", "yurn: invalid session-start event: " + std::string(error.what()) + "\n"};
  }
  // A hand-off child inherits a session that its parent already serves.
  if (input.handoff_child == "1") {
    return {0, "", ""};
  }
  if (event.agent_type == kWrapperAgent) {
    return {0, "", ""};
  }
  if (event.source == "clear") {
    return reorient_after_clear(input, event);
  }
  return {0, auto_pick_envelope(), ""};
}

}  // namespace yurn
