#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform {

// All of these throw Error (with the path and the system's error) unless marked noexcept.

// Who may use a directory that is created.
enum class Access {
  // As the system gives by default (on POSIX, 0777 less the umask).
  kDefault,
  // Only this process's user (on POSIX, 0700 less the umask). On Windows, both give what the
  // parent folder passes on to new entries, which in the user's temporary folder is that user
  // alone (with SYSTEM and the administrators): never wider than the folder itself.
  kOwnerOnly,
};

// Creates one directory with the given access.
void create_directory(const std::string& path, Access access = Access::kDefault);

// Creates a directory and every missing directory above it; existing ones are no error.
void create_directories(const std::string& path);

// Writes `bytes` as the file's whole content: created if missing, truncated if present.
void write_file(const std::string& path, std::string_view bytes);

// Reads a whole file.
std::string read_file(const std::string& path);

// std::fopen(path, mode) for a UTF-8 `path` on every system (Windows would read a narrow path in
// its ANSI code page). On POSIX the stream's descriptor is close-on-exec, and a FIFO opened for
// writing that no process reads fails at once (ENXIO) rather than waiting for a reader. Returns
// nullptr with errno set when the system refuses; the caller owns the stream. Throws Error
// (kInvalidInput, naming the path) when `path` is not well-formed UTF-8 on Windows, where it could
// not be passed on unchanged.
std::FILE* open_file_stream(const std::string& path, const char* mode);

// The error of the open_file_stream call that has just returned nullptr on this thread, which left
// `errno_value` in errno, with `operation` and `path`: the system's own error, which on Windows is
// its Win32 code where the C runtime kept it (errno only approximates it), else `errno_value`'s.
Error open_file_stream_error(int errno_value, std::string operation, std::string path);

// Where a directory is: its file system and which file it is there, as the system tells them
// apart.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  // The mount it was reached through, where the system names mounts (Linux); 0 elsewhere.
  std::uint64_t mount = 0;
};

// The identity of the directory at `path`, without following a final link; nullopt when it
// cannot be looked at or is no directory.
std::optional<DirectoryIdentity> directory_identity(const std::string& path) noexcept;

// Removes `path` and everything below it. Symbolic links (and on Windows junctions, and any
// other reparse point) are removed, never followed, and the walk goes through open directories
// (descriptors; handles that others may not delete or rename meanwhile), so a link or a directory
// swapped in meanwhile cannot make it delete outside the tree. It never enters another file
// system: a directory below the top on which something is mounted is detached where the system
// lets this process (Linux: MNT_DETACH), else left, with its path in the failure. A folder
// whose permissions keep its owner out (read-only, or no access at all) gets the owner's back
// when the walk reaches it, never through a link; on Windows a read-only entry has that
// attribute cleared. On POSIX a few descriptors serve any depth. Returns false if anything could
// not be removed, and also for a path that does not exist: nothing was removed, and a caller
// that expected a tree there learns that it was already gone.
bool remove_tree(const std::string& path) noexcept;

// remove_tree(path), throwing Error for the first thing that could not be removed (what, on
// which path, and the system's error). A path that does not exist is no error here. With
// `made`, the identity `path` had when it was made, a file system mounted over it since is
// detached as those below it are, or else left and named in the Error.
void remove_tree_or_throw(const std::string& path, const DirectoryIdentity* made = nullptr);

// What lies at a path, without following a final symbolic link unless asked.
enum class FileKind { kMissing, kRegular, kDirectory, kSymlink, kOther };

// The kind of the file at `path`, following symbolic links. Throws Error for failures other
// than a missing file.
FileKind file_kind(const std::string& path);

// `a` joined with `b` by one separator: '/' on POSIX, '\' on Windows.
std::string join_path(std::string_view a, std::string_view b);

// The folder part of a path ("" when there is none). On Windows both '/' and '\' separate, and
// a root ("C:\", "\\server\share\") is its own parent, as "/" is on POSIX.
std::string parent_path(std::string_view path);

// The last component of a path.
std::string file_name(std::string_view path);

// Whether `path` names the same file from any current directory: on POSIX, it starts with '/';
// on Windows, with a drive letter and a separator ("C:\") or two separators (UNC,
// "\\server\share").
bool is_absolute_path(std::string_view path) noexcept;

// What the system's executables end in: ".exe" on Windows, nothing on POSIX.
std::string_view executable_suffix() noexcept;

// The current working directory.
std::string current_directory();

// The operating system's temporary directory (TMPDIR, else /tmp; on Windows what GetTempPath2W,
// else GetTempPathW, gives, without its trailing separator), made absolute against the current
// directory when relative.
std::string temp_directory();

// Absolute path of the running executable.
std::string current_executable_path();

// This process's identifier.
std::uint32_t current_process_id() noexcept;

}  // namespace platform
