#include "platform/core/build_environment.hpp"

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/program_search.hpp"

namespace platform {
namespace {

// The build variables name files and programs, so that a value the system could not give
// unchanged is refused rather than taken altered.
std::optional<std::string> process_env(const std::string& name) {
  try {
    return get_env_exact(name);
  } catch (const Error& error) {
    throw Error(error.kind(), "read build variable", name, error.reason(), error.os_code());
  }
}

}  // namespace

std::optional<std::string> locate_built_executable(std::string_view name, const EnvLookup& lookup,
                                                   const std::string& self_path) {
  std::string variable(kBuildExePrefix);
  variable += name;
  if (std::optional<std::string> named = lookup(variable)) {
    if (named->empty()) {
      // Most often an unset shell variable expanded into the assignment. Falling back to the
      // executable beside the suite would then judge a different tool than the one meant.
      throw Error(ErrorKind::kInvalidInput, "read build variable", variable,
                  "is set but empty; give the executable's path, or unset it to use the one "
                  "beside the suite");
    }
    // Taken as it is, even when nothing is there (the caller reports the path it was given),
    // but for the ".exe" that Windows would add to a name without an extension.
    return program_at_path(*named);
  }

  std::string folder = parent_path(self_path);
  if (file_name(folder) == kIntermediateDir) {
    folder = parent_path(folder);
  }
  // Anything at all counts, a directory too, so that the caller can say that the path is not an
  // executable rather than that none was found.
  std::string candidate = join_path(folder, std::string(name) + std::string(executable_suffix()));
  if (file_kind(candidate) != FileKind::kMissing) {
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> locate_built_executable(std::string_view name) {
  return locate_built_executable(name, process_env, current_executable_path());
}

std::vector<std::string> target_runner(const EnvLookup& lookup) {
  std::vector<std::string> words;
  const std::optional<std::string> value = lookup(std::string(kTargetRunnerVar));
  if (!value) {
    return words;
  }
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    if (!word.empty()) {
      words.emplace_back(word);
    }
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  return words;
}

std::vector<std::string> target_runner() {
  return target_runner(process_env);
}

std::string missing_executable_message(std::string_view name) {
  std::string message = "no executable named ";
  message += name;
  message += ": set ";
  message += kBuildExePrefix;
  message += name;
  message += " or build ";
  message += name;
  message += " next to the suite";
  return message;
}

}  // namespace platform
