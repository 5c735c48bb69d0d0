#pragma once

#include <exception>
#include <string>

namespace platform {

// Thrown by a case body to fail its case. Carries the message byte for byte, NUL bytes
// included, which what() alone could not.
class CaseFailure : public std::exception {
 public:
  explicit CaseFailure(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  // Moves the message out, leaving it empty: a large message need not be copied to be kept.
  std::string take_message() noexcept { return std::move(message_); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace platform
