// A stand-in for `yurn plugin-session-start` that answers the suite's four events correctly and
// does nothing else, so that timing the suite against it measures the suite, not the tool.
//
// With APICK_BENCH_FLOOD_MIB=N it first writes N MiB of log-like text to standard output and N
// MiB to standard error, in alternating 1 MiB slices, before it reads its input: the shape of a
// chatty tool whose whole output the suite must capture, decode and search. The flood never
// holds the auto-pick tag or the words "auto-pick", so every case still passes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

constexpr std::string_view kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")"
    R"(<vtl-live-auto-pick>\nNo live instance is attached to this session yet; pick one with )"
    R"(`yurn attach`.\n</vtl-live-auto-pick>"}})"
    "\n";

bool write_all(std::FILE* stream, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
         std::fflush(stream) == 0;
}

// One MiB of log lines: mostly ASCII, with the odd non-ASCII character that real output has.
std::string flood_slice() {
  std::string slice;
  slice.reserve(kMiB + 256);
  for (unsigned line = 0; slice.size() < kMiB; ++line) {
    slice += "yurn: 2026-05-16 00:00:";
    slice += std::to_string(10 + line % 50);
    slice += " scanning instance folder phase-";
    slice += std::to_string(line);
    slice += " (state=listening, attempt ";
    slice += std::to_string(line % 7);
    slice += line % 8 == 0 ? ") \xE2\x9C\x93 ready\n" : ") nothing to attach here\n";
  }
  slice.resize(kMiB);
  slice.back() = '\n';
  return slice;
}

bool flood(std::size_t mib) {
  if (mib == 0) {
    return true;
  }
  const std::string slice = flood_slice();
  for (std::size_t i = 0; i < mib; ++i) {
    if (!write_all(stdout, slice) || !write_all(stderr, slice)) {
      return false;
    }
  }
  return true;
}

std::string read_input() {
  std::string input;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    input.append(buffer, got);
  }
  return input;
}

bool has_value(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode would turn each line feed into CR LF.
  if (_setmode(_fileno(stdin), _O_BINARY) == -1 || _setmode(_fileno(stdout), _O_BINARY) == -1 ||
      _setmode(_fileno(stderr), _O_BINARY) == -1) {
    return 1;
  }
#endif
  if (argc != 2 || std::string_view(argv[1]) != "plugin-session-start") {
    write_all(stderr, "usage: fast_tool plugin-session-start\n");
    return 2;
  }
  if (const char* mib = std::getenv("APICK_BENCH_FLOOD_MIB")) {
    if (!flood(std::strtoull(mib, nullptr, 10))) {
      return 1;
    }
  }
  const std::string event = read_input();
  // A hand-off child, the wrapper agent and a clear all get no auto-pick block; a clear's
  // reorientation answer is left out, since the suite only checks what is absent there.
  if (has_value("YURN_HANDOFF_CHILD", "1") ||
      event.find(R"("agent_type":"orlume")") != std::string::npos ||
      event.find(R"("source":"clear")") != std::string::npos) {
    return 0;
  }
  return write_all(stdout, kEnvelope) ? 0 : 1;
}
