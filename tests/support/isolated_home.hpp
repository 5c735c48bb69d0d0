#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/core/temp_dir.hpp"

namespace suite {

// Points the process's own VTL_HOME at a scenario's home and gives the variable back its
// former state. Take it only while holding scenario_lock.
class EnvVarGuard {
 public:
  // Remembers VTL_HOME (absent when unset or not valid UTF-8) and sets it to `path`. Fails the
  // case, naming the variable, the value and the system's error, if it cannot be set.
  explicit EnvVarGuard(const std::string& path);
  // Restores the variable unless restore() already did; a failure here is ignored, as the case
  // is already ending for another reason.
  ~EnvVarGuard();

  EnvVarGuard(const EnvVarGuard&) = delete;
  EnvVarGuard& operator=(const EnvVarGuard&) = delete;

  // Sets VTL_HOME back to its former value, or removes it when there was none. Fails the case
  // if the variable cannot be changed.
  void restore();

 private:
  std::optional<std::string> former_value_;
  bool restored_ = false;
};

// A scenario's private home: a fresh temporary directory, and VTL_HOME pointed at it.
// Released in reverse: the variable first, then the directory with everything in it.
class IsolatedHome {
 public:
  // Creates the directory, then the guard. Fails the case with "unexpected error: ..." when the
  // directory cannot be created.
  IsolatedHome();

  // When the case is failing and the run keeps failing cases' files (--keep-home), leaves the
  // directory in place and notes its path for the case's report; else removes it.
  ~IsolatedHome();

  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

  // Absolute path of the home, exactly as the temporary-directory facility gave it.
  const std::string& path() const noexcept { return dir_.path(); }

  // Ends a passing scenario: restores VTL_HOME and removes the directory, failing the case if
  // either cannot be done. On an abort the destructors do the same; a directory they cannot
  // remove is noted beside the case's failure (CaseContext::note_left_behind).
  void release();

 private:
  // Exceptions in flight when the home was made: more at its end means the case is failing.
  int uncaught_at_start_;
  platform::TempDir dir_;
  EnvVarGuard vtl_home_;
};

}  // namespace suite
