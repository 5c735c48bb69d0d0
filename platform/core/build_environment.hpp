#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Variable naming a built executable's path: this prefix and the executable's name.
inline constexpr std::string_view kBuildExePrefix = "BUILD_EXE_";
// Variable holding the launcher words for the target platform, split on spaces.
inline constexpr std::string_view kTargetRunnerVar = "BUILD_TARGET_RUNNER";
// Build sub-folder for intermediate products: an executable inside it looks for its siblings
// one folder up.
inline constexpr std::string_view kIntermediateDir = "deps";

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Where the build environment puts the executable `name`: the value of BUILD_EXE_<name> when
// set, taken as given (through program_at_path: on Windows a name without an extension for
// which only NAME.exe exists is that); else `name` with the system's executable suffix
// (executable_suffix(),
// ".exe" on Windows) in the folder of `self_path` (the folder's parent when that folder is
// kIntermediateDir), when anything exists there; else nullopt. Throws Error when
// BUILD_EXE_<name> is set but empty, or when the folder cannot be inspected.
std::optional<std::string> locate_built_executable(std::string_view name, const EnvLookup& lookup,
                                                   const std::string& self_path);

// The same, from the process environment and the running executable. Reads the environment.
std::optional<std::string> locate_built_executable(std::string_view name);

// The launcher's words from BUILD_TARGET_RUNNER (empty words dropped); empty when unset.
std::vector<std::string> target_runner(const EnvLookup& lookup);

// The same, from the process environment. Reads the environment.
std::vector<std::string> target_runner();

// The message for an executable that the build environment does not name.
std::string missing_executable_message(std::string_view name);

}  // namespace platform
