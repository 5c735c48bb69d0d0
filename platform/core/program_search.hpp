#pragma once

#include <optional>
#include <string>

namespace platform {

// The program that a shell would start for `name`: `name` itself, unchanged, when it holds a
// slash; else the first executable regular file called `name` in the folders of `search_path`,
// a PATH value (folders separated by the system's separator, ':' on POSIX; an empty one
// meaning the current folder), or, when that is nullopt, the system's default search path. Throws
// Error naming the program and the folders searched: kPermissionDenied when only files without
// execute permission were found, kNotFound when not even those were.
// On Windows: a name with '/', '\' or ':' is taken as given; PATH separates folders by ';' (an
// empty one is skipped, quotes around one are dropped); the default path is the system folder,
// then the Windows folder; and a program is a regular file called `name` followed by ".com" or
// ".exe" (or `name` itself when it already ends in one of these, in any case), the files that
// CreateProcessW starts on its own. The current folder is never searched unless PATH names it.
// A name with '/', '\' or ':' in it goes through program_at_path.
std::string find_program(const std::string& name, const std::optional<std::string>& search_path);

// The file that starting the program at `path` runs, as a path to give the system: `path` itself
// on POSIX. On Windows, when nothing is at `path` and its file name has no extension, `path`
// with ".exe" added if a regular file is there, as CreateProcessW's own search would add it;
// else `path` itself, so that what it starts or fails on is the path the user gave.
std::string program_at_path(const std::string& path);

}  // namespace platform
