// Why a start failed. Exec says little: "not found" for a script whose interpreter is missing,
// "exec format error" for any file it does not take. The file itself, and the user's limits,
// tell the rest.

#include "platform/posix/spawn_diagnosis_posix.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/core/executable_format.hpp"
#include "platform/posix/file_descriptor.hpp"

namespace platform::posix {
namespace {

// `bytes` for a message, with what does not print shown as an escape ("\r", "\x1b"), so that a
// carriage return or a stray byte cannot hide in it.
std::string shown_visibly(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The start of the file at `path`, up to what the kernel reads of a "#!" line; nullopt when it
// cannot be read.
std::optional<std::string> file_head(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string head(256, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  head.resize(filled);
  return head;
}

// Exec reports "not found" also when the program exists but what it needs to run does not: the
// interpreter of a script (often "/bin/sh\r" from a file saved with Windows line ends) or the
// loader of a binary built for another system. For a program that exists, the error says so,
// naming the interpreter where the "#!" line can be read; nullopt when the program is missing.
std::optional<Error> missing_interpreter(const std::string& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string reason = "the file exists, but the interpreter or loader it names was not found";
  const std::optional<std::string> head = file_head(program);
  if (head && head->starts_with("#!")) {
    // The kernel takes the interpreter up to the first space, tab or line feed; a carriage
    // return is part of its name.
    std::string_view line = std::string_view(*head).substr(2);
    line = line.substr(0, line.find('\n'));
    const std::size_t start = std::min(line.find_first_not_of(" \t"), line.size());
    line.remove_prefix(start);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    struct stat interpreter_info {};
    if (::stat(interpreter.c_str(), &interpreter_info) != 0) {
      reason = "its interpreter \"" + shown_visibly(interpreter) +
               "\" (named on its \"#!\" line) was not found";
    } else {
      reason = "its interpreter \"" + shown_visibly(interpreter) +
               "\" exists, but what that needs to run was not found";
    }
  }
  return Error(ErrorKind::kNotFound, "start", program, std::move(reason), ENOENT);
}

}  // namespace

// A start refused for want of a process: most often the user's process limit, which counts
// every thread too, so the reason names it and its value.
Error no_process_error(int error, const std::string& program) {
  std::string reason = std::strerror(error);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    reason +=
        "; no process could be made: the limit on processes and threads of this user "
        "(ulimit -u) is " +
        std::to_string(static_cast<unsigned long long>(limit.rlim_cur));
  }
  return Error(kind_from_errno(error), "start", program, std::move(reason), error);
}

// Why the program could not be started, from the error that exec gave: a missing interpreter
// told apart from a missing program, and a file that exec does not take said what it is.
Error start_error(int error, const Command& command) {
  const std::string& program = command.program;
  if (error == ENOENT) {
    if (std::optional<Error> why = missing_interpreter(program)) {
      return std::move(*why);
    }
  }
  if (error == ENOEXEC) {
    const std::optional<std::string> head = file_head(program);
    return Error(kind_from_errno(error), "start", program,
                 std::string(std::strerror(error)) + "; " +
                     exec_format_reason(head.value_or(std::string()),
                                        command.program_is_launcher ? ProgramRole::kTargetRunner
                                                                    : ProgramRole::kTool),
                 error);
  }
  if (error == EAGAIN) {
    return no_process_error(error, program);
  }
  return Error::from_errno(error, "start", program);
}

}  // namespace platform::posix
