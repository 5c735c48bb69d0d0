#include <cerrno>
#include <cstdlib>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/utf8.hpp"

// macOS: reachable so only from the program itself, not from a shared library (which would need
// _NSGetEnviron); this library is always linked into the program.
extern char** environ;

namespace platform {
namespace {

// The C interface takes NUL-terminated strings, so a NUL inside a name or value would quietly
// cut it short and act on a different variable or value.
bool has_nul(const std::string& text) noexcept {
  return text.find('\0') != std::string::npos;
}

// `text` for a message, its NUL bytes shown as \0 so that they do not end the message early.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  // No variable can have such a name; getenv would match a prefix of it instead ("A=B" finds
  // A when A's value starts with "B=").
  if (name.empty() || has_nul(name) || name.find('=') != std::string::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> get_env_exact(const std::string& name) {
  // Bytes pass as they are: any value is exact.
  return get_env(name);
}

std::optional<std::string> get_env_text(const std::string& name) {
  std::optional<std::string> value = get_env(name);
  if (value && !is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

void set_env(const std::string& name, const std::string& value) {
  const std::string operation = "set environment variable " + shown(name) + " to " + shown(value);
  if (has_nul(name) || has_nul(value)) {
    throw Error(ErrorKind::kInvalidInput, operation, {}, "contains a NUL byte", EINVAL);
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw Error::from_errno(errno, operation);
  }
}

void remove_env(const std::string& name) {
  const std::string operation = "remove environment variable " + shown(name);
  if (has_nul(name)) {
    throw Error(ErrorKind::kInvalidInput, operation, {}, "contains a NUL byte", EINVAL);
  }
  if (::unsetenv(name.c_str()) != 0) {
    throw Error::from_errno(errno, operation);
  }
}

std::vector<std::string> environment_snapshot() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool same_env_name(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace platform
