#pragma once

#include <functional>
#include <string>
#include <utility>

namespace platform {

// How many names create() tries before giving up.
inline constexpr int kMaxTempDirAttempts = 65536;

// A random directory name: ".tmp" followed by 6 characters drawn uniformly from A-Z, a-z, 0-9.
std::string random_temp_name();

// A freshly created, uniquely named directory, removed with its contents when the object is
// destroyed. Copying is deleted; a move leaves the source empty (it then removes nothing). A
// directory that the destructor (or an assignment) cannot remove is recorded, with why, in the
// running case's context when there is one (see CaseContext::note_left_behind).
class TempDir {
 public:
  // Creates a directory named by random_temp_name() in temp_directory(), open to this
  // process's user only (Access::kOwnerOnly).
  // A name that exists already (or EADDRINUSE) is skipped for a new one; after
  // kMaxTempDirAttempts names it throws Error of kind kAlreadyExists, reason "too many temporary
  // files exist", with the base directory as its path. Any other failure throws at once.
  static TempDir create();

  // As create(), in `base`, with names drawn from `next_name`.
  static TempDir create_in(const std::string& base, const std::function<std::string()>& next_name);

  TempDir() noexcept = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();

  // Removes the directory with its contents now and leaves the object empty, even when the
  // removal fails; then throws Error naming what could not be removed.
  void remove();

  // Stops owning the directory, which stays on disk with its contents; returns its path. The
  // object is left empty.
  std::string keep() noexcept { return std::exchange(path_, {}); }

  // Absolute path of the directory; empty for a moved-from object.
  const std::string& path() const noexcept { return path_; }

 private:
  explicit TempDir(std::string path) noexcept : path_(std::move(path)) {}

  std::string path_;
};

}  // namespace platform
