/*
 * Removes trees and creates chains of directories out of the backend's single steps and the shared
 * removal walk. Both removal functions run the same walk and differ in what they do with the
 * failure it notes. Creation tries the deepest level first and climbs only while a parent is
 * missing.
 */
#include "platform/core/file_system.hpp"

#include "platform/core/error.hpp"
#include "platform/core/file_system_steps.hpp"
#include "platform/core/tree_removal.hpp"

namespace platform {

using file_system_steps::MadeDirectory;

bool remove_tree(const std::string& path) noexcept {
  tree_removal::RemovalFailure failure;
  return tree_removal::remove_tree_noting(path, failure);
}

void remove_tree_or_throw(const std::string& path, const DirectoryIdentity* made) {
  tree_removal::RemovalFailure failure;
  if (tree_removal::remove_tree_noting(path, failure, made)) {
    return;
  }
  if (failure.operation == nullptr) {
    // Nothing was there: nothing is left behind either.
    return;
  }
  // A failure noted without a path is reported on the path the caller gave.
  throw file_system_steps::system_error(failure.error, failure.operation,
                                        failure.path.empty() ? path : failure.path);
}

void create_directories(const std::string& path) {
  const std::string trimmed(file_system_steps::without_trailing_separators(path));
  const MadeDirectory made = file_system_steps::make_directory(trimmed);
  if (made.outcome == MadeDirectory::Outcome::kMade) {
    return;
  }
  if (made.outcome == MadeDirectory::Outcome::kTaken) {
    if (file_system_steps::is_directory(trimmed)) {
      return;
    }
    throw file_system_steps::system_error(made.error, "create directory", path);
  }
  // An empty parent, or a root that is its own parent, ends the recursion, which could otherwise
  // go on forever.
  const std::string parent = parent_path(trimmed);
  if (made.outcome != MadeDirectory::Outcome::kParentMissing || parent.empty() ||
      parent == trimmed) {
    throw file_system_steps::system_error(made.error, "create directory", path);
  }
  // Only the missing levels are created, from the top down.
  create_directories(parent);
  // Another process may have made the directory since the first attempt, so a taken name is
  // accepted again if it is a directory.
  const MadeDirectory again = file_system_steps::make_directory(trimmed);
  if (again.outcome == MadeDirectory::Outcome::kMade ||
      (again.outcome == MadeDirectory::Outcome::kTaken &&
       file_system_steps::is_directory(trimmed))) {
    return;
  }
  throw file_system_steps::system_error(again.error, "create directory", path);
}

}  // namespace platform
