/*
 * Returns views of build-set literals, valid for the whole run.
 */
#include "platform/core/version.hpp"

namespace platform {

std::string_view program_name() noexcept {
  return APICK_PROJECT_NAME;
}

std::string_view version_text() noexcept {
  // The compiler joins these, so both macros must be string literals.
  return APICK_PROJECT_NAME " " APICK_PROJECT_VERSION;
}

}  // namespace platform
