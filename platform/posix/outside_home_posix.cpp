// The steps of outside_home_rules on POSIX: the password database and resolving a path.

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/outside_home_steps.hpp"

namespace platform::outside_home_steps {

std::optional<std::string> password_database_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  const uid_t uid = ::getuid();
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) {
      continue;
    }
    if (error != 0) {
      throw Error::from_errno(error, "read the password database entry of user",
                              std::to_string(uid));
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

// realpath on the longest part that exists, the rest kept as written: a folder named in the
// environment need not exist yet for a tool to create it. A folder closed to the suite is named
// as written from there on: the tool, with the same rights, reaches nothing through it either.
std::string resolved_path(const std::string& path) {
  std::string absolute = is_absolute_path(path) ? path : current_directory() + '/' + path;
  std::string rest;
  std::string head = absolute;
  for (;;) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(head.c_str(), nullptr),
                                                           &std::free);
    if (real) {
      std::string resolved(real.get());
      if (!rest.empty()) {
        if (resolved.back() != '/') {
          resolved += '/';
        }
        resolved += rest;
      }
      return resolved;
    }
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
      throw Error::from_errno(errno, "resolve the path", absolute);
    }
    while (head.size() > 1 && head.back() == '/') {
      head.pop_back();
    }
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") {
      return absolute;
    }
    const std::string part = head.substr(slash + 1);
    // A ".." after a missing folder is kept as written: the system would not take it either.
    rest = rest.empty() ? part : part + '/' + rest;
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

}  // namespace platform::outside_home_steps
