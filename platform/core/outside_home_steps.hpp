#pragma once

#include <optional>
#include <string>

// The steps of outside_home_rules that need the system. Core declares them; each backend
// defines them with its system's calls.
namespace platform::outside_home_steps {

// The home that the password database gives this process's user; nullopt when it has none.
// Throws Error when the database cannot be read.
std::optional<std::string> password_database_home();

// `path` made absolute against the current directory, with every symbolic link in it resolved;
// a part that does not exist yet is kept as written after the resolved part before it. Throws
// Error naming the path when a part of it cannot be looked at.
std::string resolved_path(const std::string& path);

}  // namespace platform::outside_home_steps
