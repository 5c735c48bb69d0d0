/*
 * Maps a report format to the factory that builds its reporter; JSON takes no style.
 */
#include "platform/runner/reporter.hpp"

#include "platform/runner/json_reporter.hpp"
#include "platform/runner/junit_reporter.hpp"
#include "platform/runner/pretty_reporter.hpp"
#include "platform/runner/terse_reporter.hpp"

namespace platform {

std::unique_ptr<Reporter> make_reporter(ReportFormat format, std::FILE* out,
                                        const ReportStyle& style) {
  switch (format) {
    case ReportFormat::kTerse:
      return make_terse_reporter(out, style);
    case ReportFormat::kJson:
      return make_json_reporter(out);
    case ReportFormat::kJunit:
      return make_junit_reporter(out, style);
    case ReportFormat::kPretty:
      // Pretty leaves the switch for the final return, so a value outside the enumerators also
      // gets a reporter.
      break;
  }
  return make_pretty_reporter(out, style);
}

}  // namespace platform
