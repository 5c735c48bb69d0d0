#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What a program file is built for, read from its first bytes: "an ELF program for aarch64", "a
// Windows (PE) program", "a macOS (Mach-O) program for x86-64"; nullopt when `head` (the file's
// first bytes, 64 or more for an ELF file's machine) starts with none of those formats.
std::optional<std::string> describe_executable_format(std::string_view head);

// For a program that the system refused to start as not of its format (Exec format error): what
// the file is built for and that BUILD_TARGET_RUNNER names a launcher for it, with an example
// that fits where one is known ("qemu-aarch64 -L /usr/aarch64-linux-gnu" for an aarch64 ELF
// program). `head` as for describe_executable_format; an unknown format gets the hint alone.
std::string foreign_executable_hint(std::string_view head);

}  // namespace platform
