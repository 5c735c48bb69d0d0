/*
 * Turns a program name into a path by trying the folders of a colon-separated search path in
 * order; the first regular file that passes the execute check wins. A name containing a slash
 * skips the search and is returned without a check. A file that fails the execute check does not
 * end the search, it only changes which error is thrown once the folders run out.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/program_search.hpp"

namespace platform {
namespace {

constexpr const char* kOperation = "find program";

// What the C library's exec*p functions search when PATH is unset.
std::string default_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) {
    return "/bin:/usr/bin";
  }
  std::string path(size, '\0');
  if (::confstr(_CS_PATH, path.data(), path.size()) == 0) {
    return "/bin:/usr/bin";
  }
  // The size from confstr counts the terminating null: for "/bin:/usr/bin" it is 14, and 13
  // characters are kept. A null left in would cut the last folder's candidate short at c_str().
  path.resize(size - 1);
  return path;
}

}  // namespace

std::string find_program(const std::string& name, const std::optional<std::string>& search_path) {
  if (name.empty()) {
    throw Error(ErrorKind::kInvalidInput, kOperation, {}, "the program name is empty");
  }
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const std::string folders = search_path ? *search_path : default_search_path();
  bool found_unexecutable = false;
  std::string_view rest = folders;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry means the current directory: for "cc", "/bin::/opt" tries "/bin/cc", "./cc"
    // and "/opt/cc".
    std::string candidate = folder.empty() ? "." : std::string(folder);
    candidate += '/';
    candidate += name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      found_unexecutable = true;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  const std::string where =
      search_path ? "PATH=" + folders : "the default search path " + folders + " (PATH is unset)";
  if (found_unexecutable) {
    throw Error(ErrorKind::kPermissionDenied, kOperation, name,
                "the files of that name in " + where + " are not executable");
  }
  throw Error(ErrorKind::kNotFound, kOperation, name,
              "no executable file of that name in " + where);
}

std::string program_at_path(const std::string& path) {
  // execve adds nothing to a path.
  return path;
}

}  // namespace platform
