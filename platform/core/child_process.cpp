#include "platform/core/child_process.hpp"

#include <algorithm>
#include <utility>

#include "platform/core/environment.hpp"

namespace platform {
namespace {

Command& replace_change(Command& command, std::string name, std::optional<std::string> value) {
  auto same_name = [&name](const EnvChange& change) { return same_env_name(change.name, name); };
  auto found = std::find_if(command.env.begin(), command.env.end(), same_name);
  if (found != command.env.end()) {
    found->value = std::move(value);
  } else {
    command.env.push_back(EnvChange{std::move(name), std::move(value)});
  }
  return command;
}

// "2s" for whole seconds, "1500ms" otherwise.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return std::to_string(limit.count() / 1000) + "s";
  }
  return std::to_string(limit.count()) + "ms";
}

// The name part of a "NAME=VALUE" entry; an entry without '=' is all name.
std::string_view entry_name(std::string_view entry) noexcept {
  return entry.substr(0, entry.find('='));
}

}  // namespace

TimedOut::TimedOut(const std::string& program, std::chrono::milliseconds limit, ByteBuffer out,
                   ByteBuffer err)
    : Error(ErrorKind::kTimedOut, "run", program, "timed out after " + limit_text(limit)),
      limit_(limit),
      partial_(std::make_shared<const Partial>(Partial{std::move(out), std::move(err)})) {}

Command& Command::set_env(std::string name, std::string value) {
  return replace_change(*this, std::move(name), std::move(value));
}

Command& Command::remove_env(std::string name) {
  return replace_change(*this, std::move(name), std::nullopt);
}

std::vector<std::string> apply_env_changes(std::vector<std::string> base,
                                           const std::vector<EnvChange>& changes) {
  for (const EnvChange& change : changes) {
    auto same_name = [&change](const std::string& entry) {
      return same_env_name(entry_name(entry), change.name);
    };
    auto first = std::find_if(base.begin(), base.end(), same_name);
    if (change.value && first != base.end()) {
      // The first entry keeps its place; duplicates after it would let the child see a stale
      // value, depending on which one its lookup finds first.
      *first = change.name + '=' + *change.value;
      base.erase(std::remove_if(std::next(first), base.end(), same_name), base.end());
    } else if (change.value) {
      base.push_back(change.name + '=' + *change.value);
    } else {
      base.erase(std::remove_if(first, base.end(), same_name), base.end());
    }
  }
  return base;
}

}  // namespace platform
