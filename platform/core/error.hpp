#pragma once

#include <string>
#include <string_view>

namespace platform {

// Broad classes of failure, so that callers can react to a kind without parsing text.
enum class ErrorKind {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kAddressInUse,
  kInvalidInput,
  kTimedOut,
  // The run was interrupted by a request to stop that the case runner took. Never a system
  // call's EINTR: that is an ordinary failure (kOther), so its message keeps the words of the
  // step it broke.
  kInterrupted,
  kOutOfMemory,
  kOther,
};

// Lower-case name of a kind, as it appears in messages ("already exists").
std::string_view to_string(ErrorKind kind) noexcept;

// Maps an errno value to its kind.
ErrorKind kind_from_errno(int errno_value) noexcept;

// The one error type the platform layer throws: what was being done, on which path or value,
// and the system's reason. what() reads
//   "{operation} {path}: {kind}: {reason} (os error {code})"
// leaving out the path and the os error where there is none.
class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string operation, std::string path, std::string reason,
        int os_code = 0);

  // An error from a failed system call; the reason is strerror(errno_value).
  static Error from_errno(int errno_value, std::string operation, std::string path = {});

  ErrorKind kind() const noexcept { return kind_; }
  int os_code() const noexcept { return os_code_; }
  const std::string& operation() const noexcept { return operation_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ErrorKind kind_;
  int os_code_;
  std::string operation_;
  std::string path_;
  std::string reason_;
  std::string what_;
};

}  // namespace platform
