/*
 * Gives reports the lower-case word for a case's kind; a value matching no enumerator also comes
 * out as "unknown".
 */
#include "platform/runner/case_descriptor.hpp"

namespace platform {

std::string_view to_string(CaseKind kind) noexcept {
  switch (kind) {
    case CaseKind::kUnit:
      return "unit";
    case CaseKind::kIntegration:
      return "integration";
    case CaseKind::kDocumentation:
      return "documentation";
    case CaseKind::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace platform
