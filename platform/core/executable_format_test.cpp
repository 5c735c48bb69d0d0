/*
 * Builds the first bytes of program files by hand and compares, word for word, what
 * describe_executable_format and exec_format_reason say about them. elf_head supplies the whole
 * ELF heads, and the other inputs are literals in the tables. The first test sends one table
 * through both functions in the tool's role; the second asks for the launcher's role, where the
 * same reason gets another lead and other advice. Rewording a message that is compared here means
 * changing its table row too.
 */
#include "platform/core/executable_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The first 20 bytes of an ELF file: its identification, a type and the machine's number, in
// the byte order that the identification names.
std::string elf_head(std::uint16_t machine, bool big_endian = false) {
  // Split in two because a hex escape takes every hex digit after it: written as one literal, the
  // E would join "\x7f".
  std::string head =
      "\x7f"
      "ELF";
  head += '\x02';  // 64-bit
  head += big_endian ? '\x02' : '\x01';
  head += '\x01';
  // Seven bytes are in place, so nine zeros fill the 16-byte identification; the type then takes
  // bytes 16 and 17, and the machine bytes 18 and 19.
  head.append(9, '\0');
  // The explicit length 2 keeps the zero byte, at which a plain C string would end.
  head += big_endian ? std::string("\0\x02", 2) : std::string("\x02\0", 2);  // executable
  // Machine 183 is 0x00b7, stored little-endian as b7 00; machine 22 in a big-endian head becomes
  // 00 16.
  const char low = static_cast<char>(machine & 0xff);
  const char high = static_cast<char>(machine >> 8);
  head += big_endian ? high : low;
  head += big_endian ? low : high;
  return head;
}

struct FormatCase {
  const char* label;
  std::string head;
  const char* described;  // nullptr: no known format
  // Null leaves the reason unchecked for that row, not expected to be empty.
  const char* hint;
};

TEST(ExecutableFormat, SaysWhatTheFileIsAndALauncherOnlyForAForeignProgram) {
  const FormatCase cases[] = {
      {"aarch64 ELF", elf_head(183), "an ELF program for aarch64",
       "the file is an ELF program for aarch64, which this system cannot start by itself; "
       "BUILD_TARGET_RUNNER names a launcher to start it with, for example "
       "\"qemu-aarch64 -L /usr/aarch64-linux-gnu\""},
      {"big-endian s390x ELF", elf_head(22, true), "an ELF program for s390x", nullptr},
      {"unknown machine", elf_head(0x1234), "an ELF program for machine number 4660",
       "the file is an ELF program for machine number 4660, which this system cannot start by "
       "itself; BUILD_TARGET_RUNNER names a launcher to start it with"},
      {"cut short ELF",
       "\x7f"
       "ELF\x02",
       "an ELF program", nullptr},
      {"PE", std::string("MZ\x90\0", 4), "a Windows (PE) program",
       "the file is a Windows (PE) program, which this system cannot start by itself; "
       "BUILD_TARGET_RUNNER names a launcher to start it with, for example \"wine\""},
      {"Mach-O arm64", std::string("\xcf\xfa\xed\xfe\x0c\0\0\x01", 8),
       "a macOS (Mach-O) program for arm64", nullptr},
      {"Mach-O universal", std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8),
       "a macOS (Mach-O) universal program", nullptr},
      // Not programs for another machine: no launcher would start them, so none is suggested.
      {"script without a #! line", "echo hi\n", nullptr,
       "the file has no \"#!\" line naming its interpreter (a shell would run it with /bin/sh, "
       "but the suite starts programs, not shell scripts); make its first line \"#!/bin/sh\", "
       "or point the suite at the built program instead"},
      {"empty", "", nullptr, "the file is empty, not a program"},
      {"#! line", "#!/opt/foreign/tool\n", nullptr,
       "the interpreter named on its \"#!\" line is not a program this system can start"},
      {"unknown binary", std::string("\0asm\x01\0\0\0", 8), nullptr,
       "the file is not a program in any format this system knows"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<std::string> described = platform::describe_executable_format(c.head);
    if (c.described == nullptr) {
      // The dereference is reached only when the expectation fails, and then there is a value.
      EXPECT_FALSE(described.has_value()) << *described;
    } else {
      // A missing description shows up as "(none)" in the failure instead of dereferencing an
      // empty optional.
      EXPECT_EQ(described.value_or("(none)"), c.described);
    }
    if (c.hint != nullptr) {
      EXPECT_EQ(platform::exec_format_reason(c.head, platform::ProgramRole::kTool), c.hint);
    }
  }
}

// The launcher itself is the file that failed: the message names it, and suggests no launcher
// for it.
TEST(ExecutableFormat, BlamesBuildTargetRunnerWhenTheLauncherCannotStart) {
  const struct {
    const char* label;
    std::string head;
    const char* reason;
  } cases[] = {
      {"aarch64 ELF", elf_head(183),
       "the launcher that BUILD_TARGET_RUNNER names cannot be started: the file is an ELF "
       "program for aarch64, which this system cannot start by itself; BUILD_TARGET_RUNNER must "
       "name a launcher that runs on this system; the program built for the target goes in its "
       "BUILD_EXE_ variable"},
      {"empty", "",
       "the launcher that BUILD_TARGET_RUNNER names cannot be started: the file is empty, not a "
       "program"},
  };
  for (const auto& c : cases) {
    // Only the foreign program gets advice after the reason; the empty file gets the lead and the
    // reason alone.
    EXPECT_EQ(platform::exec_format_reason(c.head, platform::ProgramRole::kTargetRunner), c.reason)
        << c.label;
  }
}

}  // namespace
