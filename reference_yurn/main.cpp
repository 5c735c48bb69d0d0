// A reference implementation of the `yurn plugin-session-start` hook contract, kept here so that
// the suite runs out of the box. It is not the real tool: it answers session-start events the
// way the suite expects and does nothing else.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "session_start.hpp"

namespace {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string describe_errno(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Reads `stream` to its end. On failure returns nullopt and sets `error` to the errno.
std::optional<std::string> read_all(std::FILE* stream, int& error) {
  std::string content;
  errno = 0;
  char buffer[4096];
  while (true) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, stream);
    content.append(buffer, count);
    if (count < sizeof buffer) {
      break;
    }
  }
  if (std::ferror(stream)) {
    error = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  return content;
}

// Writes and flushes `text`. Returns 0, or the errno of the failure.
int write_all(std::FILE* stream, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

// Best effort: when standard error itself fails there is nowhere left to report to, and the
// exit status still tells.
void report(std::string_view message) {
  static_cast<void>(write_all(stderr, message));
}

int run(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "plugin-session-start") {
    report(yurn::kUsage);
    return 2;
  }
  yurn::SessionStartInput input;
  int read_error = 0;
  std::optional<std::string> event = read_all(stdin, read_error);
  if (!event) {
    report("yurn: cannot read standard input: " + describe_errno(read_error) + "\n");
    return 1;
  }
  input.stdin_bytes = std::move(*event);
  input.handoff_child = environment_variable("YURN_HANDOFF_CHILD");
  input.session_id_env = environment_variable("YURN_SESSION_ID");
  input.vtl_home = environment_variable("VTL_HOME");
  input.home = environment_variable("HOME");

  const yurn::SessionStartResult result = yurn::plugin_session_start(input);
  if (const int error = write_all(stdout, result.out); error != 0) {
    report("yurn: cannot write standard output: " + describe_errno(error) + "\n");
    return 1;
  }
  if (const int error = write_all(stderr, result.err); error != 0) {
    return 1;
  }
  return result.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    report("yurn: " + std::string(error.what()) + "\n");
    return 1;
  }
}
