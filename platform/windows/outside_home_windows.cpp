// Windows cannot watch a tool yet (outside_home_watch_unavailable says so), so its rules need
// neither the password database nor a resolution of links: the path is taken as given.

#include <optional>
#include <string>

#include "platform/core/outside_home.hpp"
#include "platform/core/outside_home_steps.hpp"

namespace platform {

std::optional<std::string> outside_home_watch_unavailable() {
  return std::string("not available on this system");
}

namespace outside_home_steps {

std::optional<std::string> password_database_home() {
  return std::nullopt;
}

std::string resolved_path(const std::string& path) {
  return path;
}

}  // namespace outside_home_steps

}  // namespace platform
