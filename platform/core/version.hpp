#pragma once

#include <string_view>

namespace platform {

// The program's name as the build set it: "auto_pick_integration".
std::string_view program_name() noexcept;

// The program's name and version as the build set them: "auto_pick_integration 0.1.0".
std::string_view version_text() noexcept;

}  // namespace platform
