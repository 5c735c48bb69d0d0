#include "platform/core/env_changes.hpp"

#include <utility>

#include "platform/core/environment.hpp"

namespace platform {
namespace {

// The name part of a "NAME=VALUE" entry; an entry without '=' is all name.
std::string_view entry_name(std::string_view entry) noexcept {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> apply_env_changes(std::vector<std::string> base,
                                           const std::vector<EnvChange>& changes) {
  return detail::apply_env_rules(
      std::move(base), changes, entry_name,
      [](std::string_view a, std::string_view b) { return same_env_name(a, b); });
}

}  // namespace platform
