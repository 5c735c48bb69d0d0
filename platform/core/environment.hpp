#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// These read or change the process environment, which every thread shares: call them only
// before worker threads start or while holding the lock that serialises such access.

// The variable's raw value, or nullopt when it is unset.
std::optional<std::string> get_env(const std::string& name);

// The variable's value when it is set and well-formed UTF-8; nullopt otherwise.
std::optional<std::string> get_env_text(const std::string& name);

// The variable's value exactly as the system holds it, or nullopt when it is unset, for a value
// that names something (a path, a program): one altered on the way would name something else.
// Throws Error naming the variable when the value cannot be had unchanged as UTF-8 (on Windows:
// it is not valid UTF-16); on POSIX that is get_env.
std::optional<std::string> get_env_exact(const std::string& name);

// Sets the variable. Throws Error naming the variable, the value and the system's error.
void set_env(const std::string& name, const std::string& value);

// Removes the variable; removing an unset variable is no error. Throws Error naming the
// variable and the system's error.
void remove_env(const std::string& name);

// The whole environment as "NAME=VALUE" entries, in the order the process holds them.
std::vector<std::string> environment_snapshot();

// Whether `a` and `b` name the same variable (reads no environment): the same bytes on POSIX; on
// Windows the same once case is folded as the system's own look-up folds it, which covers ASCII
// letters and every other letter with an upper-case form in the system's table ("e" with acute
// accent matches its capital).
bool same_env_name(std::string_view a, std::string_view b);

}  // namespace platform
