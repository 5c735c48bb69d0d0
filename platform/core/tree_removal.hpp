#pragma once

#include <cstddef>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/file_system.hpp"
#include "platform/core/file_system_steps.hpp"

// How remove_tree walks a tree, written once over the one-step calls of a backend.
namespace platform::tree_removal {

using file_system_steps::SystemError;

// The first thing a removal could not do: what, on which path, and the system's error.
struct RemovalFailure {
  const char* operation = nullptr;
  std::string path;
  SystemError error = 0;

  // Keeps the first failure only: later ones tend to follow from it. Returns false, so that a
  // caller can record and fail in one statement.
  bool note(const char* what, const std::string& where, SystemError code) noexcept {
    if (operation == nullptr) {
      operation = what;
      error = code;
      try {
        path = where;
      } catch (...) {
        // The operation and the error still say what went wrong.
      }
    }
    return false;
  }
};

// What one step of a backend did.
struct Step {
  enum class Outcome {
    kDone,
    // Nothing by that name: at the top, nothing was there; below it, gone meanwhile, which
    // counts as removed.
    kMissing,
    // Only from open_top: the entry could not be opened but went all the same.
    kRemoved,
    // Only from open_listing: no longer a directory; it is removed as a plain entry.
    kNotADirectory,
    // Only from next: no more entries in this pass.
    kEnd,
    // Only from open_top and open_listing: the directory's permissions refuse it to its owner.
    kDenied,
    // Only from open_listing and open_parent: no descriptor is free.
    kTooMany,
    kFailed,
  };
  Outcome outcome = Outcome::kDone;
  // For kFailed, kDenied and kTooMany: what could not be done ("remove file") and the system's
  // error.
  const char* operation = nullptr;
  SystemError error = 0;

  static Step failed(const char* what, SystemError code,
                     Outcome outcome = Outcome::kFailed) noexcept {
    return {outcome, what, code};
  }
};

// Whether `a` and `b` lie on the same mounted file system: the same mount where the system tells
// mounts apart (a folder of the same device bound onto another is another mount), else the same
// device.
inline bool same_file_system(const DirectoryIdentity& a, const DirectoryIdentity& b) noexcept {
  if (a.mount != 0 && b.mount != 0) {
    return a.mount == b.mount;
  }
  return a.device == b.device;
}

// Whether the directory made as `made` is now covered by another file system, seen as `now`.
// The same directory seen through another mount (from a mount namespace of its own, whose mounts
// have ids of their own, or bound onto itself) is still ours.
inline bool is_mounted_over(const DirectoryIdentity& now, const DirectoryIdentity& made) noexcept {
  return !same_file_system(now, made) && (now.device != made.device || now.file != made.file);
}

// Removes the tree at `path`, noting in `failure` the first thing that could not be removed.
// Returns false when anything is left, and also, with no failure noted, for a path where nothing
// was. With `made`, the top is a directory of ours made as that: a file system mounted over it
// since is detached where the system lets us, else left with a failure that names it. Each
// backend defines it as Walk::remove_tree over its steps.
bool remove_tree_noting(const std::string& path, RemovalFailure& failure,
                        const DirectoryIdentity* made = nullptr) noexcept;

// The walk over `Steps`, a backend's type with:
//   kOutOfMemory                    the system's error code for it;
//   kHeldLevels                     how many directories the walk holds open at most (3 or
//                                   more); deeper ones are closed from the top down and opened
//                                   again on the way up;
//   Entry, Listing                  an entry held (or looked at) for removal, and a directory
//                                   being read, each releasing what it holds when destroyed;
//   open_top(top, entry)            kDone, kMissing, kRemoved, kDenied or kFailed;
//   next(listing)                   moves to the next entry: kDone, kEnd or kFailed;
//   entry_name(listing)             that entry's name in UTF-8 (for messages, and to know it
//                                   again);
//   open_entry(listing, entry)      that entry: kDone, kMissing or kFailed;
//   is_directory(entry)             whether it is a directory to enter (never a link);
//   identity(entry)                 where the entry was found to be when looked at;
//   open_listing(parent, entry, listing)
//                                   the directory `entry` in the open `parent` (null for the
//                                   top) open for reading: kDone, kNotADirectory, kDenied,
//                                   kTooMany or kFailed;
//   listing_identity(listing)       where the directory that was opened is;
//   give_owner_back(parent, entry)  gives the owner's permissions back to the directory
//                                   `entry`, never through a link: kDone or kFailed;
//   let_owner_remove(listing)       the same for an open directory, where it lacks them;
//   kTooManyLinks                   the system's error code for too many levels of links;
//   detach(parent, name)            ends the mount on the directory `name` in the open `parent`
//                                   (null for the top, named by its path), never through a link:
//                                   kDone or kFailed (also where the system has no such call);
//   open_parent(child, parent, identity)
//                                   opens as `parent` the directory above the open `child`,
//                                   when that is still the directory `identity`: kDone,
//                                   kTooMany or kFailed;
//   close(listing)                  closes the directory;
//   restart(listing)                the next pass reads from the start;
//   remove(parent, entry)           removes `entry` from the open `parent` (null for the top):
//                                   kDone or kFailed.
// Only open_top, entry_name and open_entry may throw, and only std::bad_alloc.
template <class Steps>
class Walk {
 public:
  static bool remove_tree(const std::string& path, RemovalFailure& failure,
                          const DirectoryIdentity* made = nullptr) noexcept {
    try {
      Walk walk(path, failure, made);
      return walk.run();
    } catch (const std::bad_alloc&) {
      return failure.note("remove directory", path, Steps::kOutOfMemory);
    }
  }

 private:
  using Entry = typename Steps::Entry;
  using Listing = typename Steps::Listing;

  // A directory being emptied, and the entry it is in its parent.
  struct Level {
    Entry entry;
    Listing listing;
    bool open = false;
    DirectoryIdentity identity;
    // Within the current pass: whether an entry was seen, and whether one went.
    bool found = false;
    bool removed_any = false;
    // Entries that could not be removed, which later passes skip.
    std::vector<std::string> left;
    // The name in the parent; the whole path for the top.
    std::string name;
  };

  // What entering a directory came to.
  enum class Entered {
    kYes,
    // No longer a directory: removed as a plain entry.
    kPlain,
    // Could not be opened, the failure noted: removed only should it happen to be empty.
    kUnreadable,
    // Another file system: detached, or left with the failure noted.
    kMountPoint,
  };

  // A directory not found again on the way up (moved meanwhile) makes the walk start again
  // from the top, this many times at most.
  static constexpr int kMaxRestarts = 8;
  // File systems mounted on one another over the top are detached up to this many.
  static constexpr int kMaxStackedMounts = 64;

  Walk(const std::string& path, RemovalFailure& failure, const DirectoryIdentity* made)
      : top_(file_system_steps::without_trailing_separators(path)),
        failure_(failure),
        made_(made) {}

  bool run() {
    Level& top = levels_.emplace_back();
    top.name = top_;
    bool gave_back = false;
    for (int stacked = 0;; ++stacked) {
      const Step opened = Steps::open_top(top_, top.entry);
      if (opened.outcome == Step::Outcome::kMissing) {
        return false;
      }
      if (opened.outcome == Step::Outcome::kRemoved) {
        return true;
      }
      if (opened.outcome == Step::Outcome::kFailed) {
        return failure_.note(opened.operation, top_, opened.error);
      }
      if (made_ != nullptr && Steps::is_directory(top.entry) &&
          is_mounted_over(Steps::identity(top.entry), *made_)) {
        // Something was mounted over the directory we made: never entered; detached where
        // that is allowed, which uncovers ours again.
        top.entry = Entry();
        const Step detached = Steps::detach(nullptr, top_);
        if (detached.outcome != Step::Outcome::kDone) {
          return failure_.note("detach mount point", top_, detached.error);
        }
        if (stacked == kMaxStackedMounts) {
          return failure_.note("detach mount point", top_, Steps::kTooManyLinks);
        }
        continue;
      }
      if (opened.outcome != Step::Outcome::kDenied) {
        break;
      }
      // Open to no one, its owner included: the owner's permissions go back first.
      if (gave_back || Steps::give_owner_back(nullptr, top.entry).outcome != Step::Outcome::kDone) {
        return failure_.note(opened.operation, top_, opened.error);
      }
      gave_back = true;
      top.entry = Entry();
    }
    if (!Steps::is_directory(top.entry)) {
      const Step removed = Steps::remove(nullptr, top.entry);
      return removed.outcome == Step::Outcome::kDone ||
             failure_.note(removed.operation, top_, removed.error);
    }
    top_identity_ = Steps::identity(top.entry);
    const Entered entered = enter(nullptr, top);
    if (entered != Entered::kYes) {
      return remove_top(entered == Entered::kPlain);
    }
    top_identity_ = top.identity;
    return walk();
  }

  // Opens `level`, in `parent` (null for the top), unless it lies on another file system.
  Entered enter(Level* parent, Level& level) {
    const Listing* parent_listing = parent != nullptr ? &parent->listing : nullptr;
    if (parent != nullptr && Steps::is_directory(level.entry) &&
        !same_file_system(Steps::identity(level.entry), top_identity_)) {
      detach(*parent, level);
      return Entered::kMountPoint;
    }
    bool gave_back = false;
    for (;;) {
      if (held_ >= Steps::kHeldLevels) {
        static_cast<void>(release_one());
      }
      const Step opened = Steps::open_listing(parent_listing, level.entry, level.listing);
      if (opened.outcome == Step::Outcome::kDone) {
        break;
      }
      if (opened.outcome == Step::Outcome::kTooMany && release_one()) {
        continue;
      }
      if (opened.outcome == Step::Outcome::kDenied && !gave_back &&
          Steps::give_owner_back(parent_listing, level.entry).outcome == Step::Outcome::kDone) {
        gave_back = true;
        continue;
      }
      if (opened.outcome == Step::Outcome::kNotADirectory) {
        return Entered::kPlain;
      }
      note(opened, levels_.size());
      return Entered::kUnreadable;
    }
    level.open = true;
    ++held_;
    level.identity = Steps::listing_identity(level.listing);
    if (parent != nullptr && !same_file_system(level.identity, top_identity_)) {
      // Mounted between the look and the opening.
      close(level);
      detach(*parent, level);
      return Entered::kMountPoint;
    }
    // A folder made read-only (a module cache, `chmod -R a-w`) is emptied all the same; where
    // its permissions cannot be given back, the removals they stand in the way of say so.
    static_cast<void>(Steps::let_owner_remove(level.listing));
    return Entered::kYes;
  }

  // Detaches what is mounted on `level`, in `parent`, so that the parent's next pass meets the
  // directory below it; where that cannot be done, it is left, with its path noted.
  void detach(Level& parent, Level& level) {
    const Step detached = Steps::detach(&parent.listing, level.name);
    if (detached.outcome == Step::Outcome::kDone) {
      parent.removed_any = true;
    } else {
      note(Step::failed("detach mount point", detached.error), levels_.size());
      parent.left.push_back(level.name);
    }
    levels_.pop_back();
  }

  bool walk() {
    int restarts = 0;
    for (;;) {
      Level& here = levels_.back();
      const Step next = Steps::next(here.listing);
      if (next.outcome == Step::Outcome::kDone) {
        visit(here);
        continue;
      }
      bool emptied = false;
      if (next.outcome == Step::Outcome::kFailed) {
        note(next, levels_.size());
      } else if (!here.found) {
        emptied = here.left.empty();
      } else if (here.removed_any) {
        // Even when everything seen was removed, one more pass catches entries the listing
        // skipped.
        here.found = false;
        here.removed_any = false;
        Steps::restart(here.listing);
        continue;
      }
      if (levels_.size() == 1) {
        return remove_top(emptied);
      }
      if (!leave(emptied)) {
        if (++restarts > kMaxRestarts) {
          note(lost_, lost_at_);
          return remove_top(false);
        }
        restart_from_top();
      }
    }
  }

  // Deals with the entry `here` stands on: removed, or entered to be emptied first.
  void visit(Level& here) {
    std::string name = Steps::entry_name(here.listing);
    for (const std::string& left : here.left) {
      if (left == name) {
        return;
      }
    }
    here.found = true;
    Level& child = levels_.emplace_back();
    child.name = std::move(name);
    const Step opened = Steps::open_entry(here.listing, child.entry);
    if (opened.outcome == Step::Outcome::kMissing) {
      here.removed_any = true;
      levels_.pop_back();
      return;
    }
    if (opened.outcome == Step::Outcome::kFailed) {
      note(opened, levels_.size());
      here.left.push_back(std::move(child.name));
      levels_.pop_back();
      return;
    }
    bool plain = true;
    if (Steps::is_directory(child.entry)) {
      const Entered entered = enter(&here, child);
      if (entered == Entered::kYes || entered == Entered::kMountPoint) {
        return;
      }
      plain = entered == Entered::kPlain;
    }
    remove_child(here, child, plain);
  }

  // Removes `child`, the last level, from `parent`, the one above it, and drops it.
  void remove_child(Level& parent, Level& child, bool emptied) {
    const Step removed = Steps::remove(&parent.listing, child.entry);
    if (removed.outcome == Step::Outcome::kDone && emptied) {
      parent.removed_any = true;
    } else {
      if (removed.outcome != Step::Outcome::kDone) {
        note(removed, levels_.size());
      }
      parent.left.push_back(std::move(child.name));
    }
    levels_.pop_back();
  }

  // Goes up from the last level, which was emptied or not, and removes it. False when the
  // directory above could not be opened again as the one it was.
  bool leave(bool emptied) {
    Level& child = levels_.back();
    Level& parent = levels_[levels_.size() - 2];
    while (!parent.open) {
      const Step opened = Steps::open_parent(child.listing, parent.listing, parent.identity);
      if (opened.outcome == Step::Outcome::kDone) {
        parent.open = true;
        ++held_;
      } else if (opened.outcome != Step::Outcome::kTooMany || !release_one()) {
        // Noted only when the walk gives up: walked again from the top, it may yet go.
        lost_ = opened;
        lost_at_ = levels_.size() - 1;
        return false;
      }
    }
    close(child);
    remove_child(parent, child, emptied);
    return true;
  }

  // Closes the open level nearest the top, but for the top itself and the last two levels (the
  // one being worked in and its parent). False when there is none.
  bool release_one() noexcept {
    for (std::size_t at = 1; at + 2 < levels_.size(); ++at) {
      if (levels_[at].open) {
        close(levels_[at]);
        return true;
      }
    }
    return false;
  }

  void close(Level& level) noexcept {
    if (level.open) {
      Steps::close(level.listing);
      level.open = false;
      --held_;
    }
  }

  // Drops every level below the top, which is read again from its start.
  void restart_from_top() noexcept {
    while (levels_.size() > 1) {
      close(levels_.back());
      levels_.pop_back();
    }
    Level& top = levels_.front();
    top.found = false;
    top.removed_any = false;
    Steps::restart(top.listing);
  }

  bool remove_top(bool emptied) {
    while (levels_.size() > 1) {
      close(levels_.back());
      levels_.pop_back();
    }
    Level& top = levels_.front();
    close(top);
    const Step removed = Steps::remove(nullptr, top.entry);
    if (removed.outcome != Step::Outcome::kDone) {
      return failure_.note(removed.operation, top_, removed.error);
    }
    return emptied;
  }

  // Notes `step`'s failure on the path of the first `count` levels. The path is only built for
  // the first failure, which is the one kept.
  void note(const Step& step, std::size_t count) {
    if (failure_.operation != nullptr) {
      return;
    }
    std::string path;
    for (std::size_t at = 0; at < count; ++at) {
      path = at == 0 ? levels_[at].name : join_path(path, levels_[at].name);
    }
    failure_.note(step.operation, path, step.error);
  }

  const std::string top_;
  RemovalFailure& failure_;
  const DirectoryIdentity* const made_;
  DirectoryIdentity top_identity_;
  std::deque<Level> levels_;
  std::size_t held_ = 0;
  // Why a directory above could not be opened again, and its depth.
  Step lost_;
  std::size_t lost_at_ = 0;
};

}  // namespace platform::tree_removal
