#include "platform/core/executable_format.hpp"

#include <cstdint>

#include "platform/core/build_environment.hpp"

namespace platform {
namespace {

struct ElfMachine {
  std::uint16_t number;
  const char* name;
  // Debian's name for the machine's cross tools and libraries, for the launcher example; empty
  // where qemu-user has no single obvious form.
  const char* qemu;
  const char* triple;
};

// The machines that a cross build here is likely to be made for.
constexpr ElfMachine kElfMachines[] = {
    {3, "x86 (32-bit)", "qemu-i386", "i686-linux-gnu"},
    {8, "MIPS", "qemu-mips", "mips-linux-gnu"},
    {20, "PowerPC", "qemu-ppc", "powerpc-linux-gnu"},
    {21, "PowerPC 64", "qemu-ppc64le", "powerpc64le-linux-gnu"},
    {22, "s390x", "qemu-s390x", "s390x-linux-gnu"},
    {40, "32-bit Arm", "qemu-arm", "arm-linux-gnueabihf"},
    {62, "x86-64", "qemu-x86_64", "x86_64-linux-gnu"},
    {183, "aarch64", "qemu-aarch64", "aarch64-linux-gnu"},
    {243, "RISC-V", "qemu-riscv64", "riscv64-linux-gnu"},
    {258, "LoongArch", "qemu-loongarch64", "loongarch64-linux-gnu"},
};

std::uint32_t read_u32(std::string_view bytes, std::size_t at, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : 3 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

const ElfMachine* elf_machine(std::string_view head, std::uint16_t* number) {
  // e_machine follows e_ident (16 bytes) and e_type (2); EI_DATA (byte 5) gives the byte order.
  if (head.size() < 20) {
    return nullptr;
  }
  const bool big_endian = head[5] == 2;
  const auto low = static_cast<unsigned char>(head[big_endian ? 19 : 18]);
  const auto high = static_cast<unsigned char>(head[big_endian ? 18 : 19]);
  *number = static_cast<std::uint16_t>((high << 8) | low);
  for (const ElfMachine& machine : kElfMachines) {
    if (machine.number == *number) {
      return &machine;
    }
  }
  return nullptr;
}

const char* mach_o_cpu(std::uint32_t cpu) {
  switch (cpu) {
    case 0x01000007:
      return "x86-64";
    case 0x0100000c:
      return "arm64";
    case 7:
      return "x86 (32-bit)";
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<std::string> describe_executable_format(std::string_view head) {
  if (head.starts_with("\x7f"
                       "ELF")) {
    std::uint16_t number = 0;
    if (const ElfMachine* machine = elf_machine(head, &number)) {
      return std::string("an ELF program for ") + machine->name;
    }
    if (head.size() >= 20) {
      return "an ELF program for machine number " + std::to_string(number);
    }
    return std::string("an ELF program");
  }
  if (head.starts_with("MZ")) {
    return std::string("a Windows (PE) program");
  }
  // Mach-O, thin in either byte order (32- or 64-bit), or universal ("fat", always big-endian).
  if (head.size() >= 8) {
    const std::uint32_t magic = read_u32(head, 0, true);
    if (magic == 0xfeedface || magic == 0xfeedfacf || magic == 0xcefaedfe || magic == 0xcffaedfe) {
      const bool big_endian = magic == 0xfeedface || magic == 0xfeedfacf;
      const char* cpu = mach_o_cpu(read_u32(head, 4, big_endian));
      return cpu != nullptr ? std::string("a macOS (Mach-O) program for ") + cpu
                            : std::string("a macOS (Mach-O) program");
    }
    if (magic == 0xcafebabe) {
      return std::string("a macOS (Mach-O) universal program");
    }
  }
  return std::nullopt;
}

std::string exec_format_reason(std::string_view head, ProgramRole role) {
  std::string reason = role == ProgramRole::kTargetRunner
                           ? "the launcher that BUILD_TARGET_RUNNER names cannot be started: "
                           : "";
  const std::optional<std::string> format = describe_executable_format(head);
  if (!format) {
    if (head.empty()) {
      reason += "the file is empty, not a program";
    } else if (head.starts_with("#!")) {
      // The kernel found the interpreter, but could not start that in turn.
      reason += "the interpreter named on its \"#!\" line is not a program this system can start";
    } else if (head.find('\0') == std::string_view::npos) {
      // A shell, and env through execvp, would run it with /bin/sh: not a program start.
      reason +=
          "the file has no \"#!\" line naming its interpreter (a shell would run it with "
          "/bin/sh, but the suite starts programs, not shell scripts); make its first line "
          "\"#!/bin/sh\", or point the suite at the built program instead";
    } else {
      reason += "the file is not a program in any format this system knows";
    }
    return reason;
  }
  reason += "the file is " + *format + ", which this system cannot start by itself; ";
  if (role == ProgramRole::kTargetRunner) {
    // Most often the tool's path was put there: the launcher has to be built for this system.
    return reason + "BUILD_TARGET_RUNNER must name a launcher that runs on this system; the " +
           "program built for the target goes in its " + std::string(kBuildExePrefix) + " variable";
  }
  reason += "BUILD_TARGET_RUNNER names a launcher to start it with";
  std::uint16_t number = 0;
  if (head.starts_with("\x7f"
                       "ELF")) {
    if (const ElfMachine* machine = elf_machine(head, &number)) {
      reason +=
          std::string(", for example \"") + machine->qemu + " -L /usr/" + machine->triple + "\"";
    }
  } else if (head.starts_with("MZ")) {
    reason += ", for example \"wine\"";
  }
  return reason;
}

}  // namespace platform
