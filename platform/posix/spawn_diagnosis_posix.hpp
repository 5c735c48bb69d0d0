#pragma once

#include <string>

#include "platform/core/child_process.hpp"
#include "platform/core/error.hpp"

// Why a child could not be started, told from the error that the start gave and from what is
// on disk, for the messages of spawn_posix.
namespace platform::posix {

// A start refused for want of a process (`error`, EAGAIN): the error says so, naming the
// user's limit on processes and threads and its value where one is set.
Error no_process_error(int error, const std::string& program);

// The error of a start of `command` that exec refused with `error`: a program that exists but
// whose interpreter or loader does not is told apart from a missing one, naming the interpreter
// of a "#!" line with what does not print shown as escapes; a file that exec does not take says
// what it is; a refusal for want of a process is no_process_error.
Error start_error(int error, const Command& command);

}  // namespace platform::posix
