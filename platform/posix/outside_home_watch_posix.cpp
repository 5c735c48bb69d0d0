#include <optional>
#include <string>

#include "platform/core/outside_home.hpp"

namespace platform {

std::optional<std::string> outside_home_watch_unavailable() {
  return std::string("not available on this system");
}

}  // namespace platform
