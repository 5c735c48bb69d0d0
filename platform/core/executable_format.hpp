#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a program file is built for, read from its first bytes: "an ELF program for aarch64", "a
// Windows (PE) program", "a macOS (Mach-O) program for x86-64"; nullopt when `head` (the file's
// first bytes, 64 or more for an ELF file's machine) starts with none of those formats.
std::optional<std::string> describe_executable_format(std::string_view head);

// Which setting named the file that the system refused to start: the tool's own path, or the
// launcher's first word in BUILD_TARGET_RUNNER.
enum class ProgramRole { kTool, kTargetRunner };

// For a file that the system refused to start as not of its format (Exec format error): what
// the file is and what to change. An empty file, a script without a "#!" line and a file of no
// known format are named as such; only a program built for another machine gets the advice
// that BUILD_TARGET_RUNNER names a launcher, with an example that fits where one is known
// ("qemu-aarch64 -L /usr/aarch64-linux-gnu" for an aarch64 ELF program), and only for the
// tool: for the launcher, the message says that BUILD_TARGET_RUNNER names a file that this
// system cannot start. `head` as for describe_executable_format.
std::string exec_format_reason(std::string_view head, ProgramRole role);

}  // namespace platform
