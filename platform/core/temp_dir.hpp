#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/file_system.hpp"

namespace platform {

// How many names create() tries before giving up.
inline constexpr int kMaxTempDirAttempts = 65536;

// A random directory name: ".tmp" followed by 6 characters drawn uniformly from A-Z, a-z, 0-9.
std::string random_temp_name();

// Told of a directory that a TempDir's destructor (or assignment) could not remove, which it
// cannot throw; the first one a sink is told of is the one that matters.
class LeftBehindSink {
 public:
  // `path` stays on disk; `reason` is why ("remove directory PATH: ..."), or "out of memory".
  // Never throws: it is called from destructors.
  virtual void note_left_behind(std::string_view path, std::string_view reason) noexcept = 0;

 protected:
  virtual ~LeftBehindSink() = default;
};

// A freshly created, uniquely named directory, removed with its contents when the object is
// destroyed. Copying is deleted; a move leaves the source empty (it then removes nothing), and
// carries the sink along. A directory that the destructor (or an assignment) cannot remove is
// told, with why, to the sink given at creation; without one it stays unreported.
class TempDir {
 public:
  // Creates a directory named by random_temp_name() in temp_directory(), open to this
  // process's user only (Access::kOwnerOnly); `left_behind` (may be null) must outlive it.
  // A name that exists already (or EADDRINUSE) is skipped for a new one; after
  // kMaxTempDirAttempts names it throws Error of kind kAlreadyExists, reason "too many temporary
  // files exist", with the base directory as its path. Any other failure throws at once.
  static TempDir create(LeftBehindSink* left_behind = nullptr);

  // As create(), in `base`, with names drawn from `next_name`.
  static TempDir create_in(const std::string& base, const std::function<std::string()>& next_name,
                           LeftBehindSink* left_behind = nullptr);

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
  // object is left empty (its sink stays).
  std::string keep() noexcept { return std::exchange(path_, {}); }

  // Absolute path of the directory; empty for a moved-from object.
  const std::string& path() const noexcept { return path_; }

 private:
  TempDir(std::string path, LeftBehindSink* left_behind,
          std::optional<DirectoryIdentity> made) noexcept
      : path_(std::move(path)), left_behind_(left_behind), made_(made) {}

  // Removes path_; a failure goes to left_behind_.
  void remove_or_note() noexcept;

  std::string path_;
  LeftBehindSink* left_behind_ = nullptr;
  // Where the directory was made, so that its removal can tell a file system mounted over it.
  std::optional<DirectoryIdentity> made_;
};

}  // namespace platform
