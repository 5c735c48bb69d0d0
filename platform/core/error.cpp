/*
 * Turns a failure into an exception that holds its parts and its finished message. from_errno
 * classifies the number, fetches the system's wording and hands both to the constructor, which
 * composes the text once, so that what() only returns a stored string.
 */
#include "platform/core/error.hpp"

#include <cerrno>
#include <system_error>

namespace platform {

std::string_view to_string(ErrorKind kind) noexcept {
  // Without a default, compilers can warn of a new kind that has no name here; kOther leaves the
  // switch for the return below.
  switch (kind) {
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kPermissionDenied:
      return "permission denied";
    case ErrorKind::kAlreadyExists:
      return "already exists";
    case ErrorKind::kAddressInUse:
      return "address in use";
    case ErrorKind::kInvalidInput:
      return "invalid input";
    case ErrorKind::kTimedOut:
      return "timed out";
    case ErrorKind::kInterrupted:
      return "interrupted";
    case ErrorKind::kOutOfMemory:
      return "out of memory";
    case ErrorKind::kOther:
      break;
  }
  return "other error";
}

ErrorKind kind_from_errno(int errno_value) noexcept {
  switch (errno_value) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    // Both share one kind; os_code() still tells them apart.
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EADDRINUSE:
      return ErrorKind::kAddressInUse;
    case EINVAL:
      return ErrorKind::kInvalidInput;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ENOMEM:
      return ErrorKind::kOutOfMemory;
    default:
      return ErrorKind::kOther;
  }
}

Error::Error(ErrorKind kind, std::string operation, std::string path, std::string reason,
             int os_code)
    : kind_(kind),
      os_code_(os_code),
      operation_(std::move(operation)),
      path_(std::move(path)),
      reason_(std::move(reason)) {
  // Reads the members, since the parameters have been moved from. Kind kNotFound, operation
  // "open", path "/x", reason "gone" and code 2 give "open /x: not found: gone (os error 2)".
  what_ = operation_;
  if (!path_.empty()) {
    what_ += ' ';
    what_ += path_;
  }
  what_ += ": ";
  what_ += to_string(kind_);
  what_ += ": ";
  what_ += reason_;
  // Zero stands for no system code.
  if (os_code_ != 0) {
    what_ += " (os error ";
    what_ += std::to_string(os_code_);
    what_ += ')';
  }
}

Error Error::from_errno(int errno_value, std::string operation, std::string path) {
  // The C library's own text (strerror's), got in a thread-safe way on every system.
  std::string text = std::generic_category().message(errno_value);
  return Error(kind_from_errno(errno_value), std::move(operation), std::move(path), std::move(text),
               errno_value);
}

}  // namespace platform
