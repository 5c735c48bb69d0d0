#pragma once

#include <new>
#include <string>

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
    kFailed,
  };
  Outcome outcome = Outcome::kDone;
  // For kFailed: what could not be done ("remove file") and the system's error.
  const char* operation = nullptr;
  SystemError error = 0;

  static Step failed(const char* what, SystemError code) noexcept {
    return {Outcome::kFailed, what, code};
  }
};

// Removes the tree at `path`, noting in `failure` the first thing that could not be removed.
// Returns false when anything is left, and also, with no failure noted, for a path where nothing
// was. Each backend defines it as remove_tree_walk over its steps.
bool remove_tree_noting(const std::string& path, RemovalFailure& failure) noexcept;

// The walk over `Steps`, a backend's type with:
//   kOutOfMemory                    the system's error code for it;
//   Entry, Listing                  an entry held (or looked at) for removal, and a directory
//                                   being read, each releasing what it holds when destroyed;
//   open_top(top, entry)            kDone, kMissing, kRemoved or kFailed;
//   next(listing)                   moves to the next entry: kDone, kEnd or kFailed;
//   entry_name(listing)             that entry's name in UTF-8, for messages;
//   open_entry(listing, entry)      that entry: kDone, kMissing or kFailed;
//   is_directory(entry)             whether it is a directory to enter (never a link);
//   open_listing(entry, listing)    kDone, kNotADirectory or kFailed;
//   restart(listing)                the next pass reads from the start;
//   remove(entry)                   kDone or kFailed.
// Only open_top, entry_name and open_entry may throw, and only std::bad_alloc.
template <class Steps>
class Walk {
 public:
  static bool remove_tree(const std::string& path, RemovalFailure& failure) noexcept {
    try {
      const std::string top(file_system_steps::without_trailing_separators(path));
      typename Steps::Entry entry;
      const Step opened = Steps::open_top(top, entry);
      switch (opened.outcome) {
        case Step::Outcome::kMissing:
          return false;
        case Step::Outcome::kRemoved:
          return true;
        case Step::Outcome::kFailed:
          return failure.note(opened.operation, top, opened.error);
        default:
          return remove_entry(entry, top, failure);
      }
    } catch (const std::bad_alloc&) {
      return failure.note("remove directory", path, Steps::kOutOfMemory);
    }
  }

 private:
  // Empties `entry` when it is a directory, then removes it; `shown` is its path in messages.
  // A directory that cannot be read is still removed when it happens to be empty.
  static bool remove_entry(typename Steps::Entry& entry, const std::string& shown,
                           RemovalFailure& failure) noexcept {
    bool ok = true;
    if (Steps::is_directory(entry)) {
      // Closed before the directory itself is removed.
      typename Steps::Listing listing;
      const Step opened = Steps::open_listing(entry, listing);
      if (opened.outcome == Step::Outcome::kFailed) {
        ok = failure.note(opened.operation, shown, opened.error);
      } else if (opened.outcome == Step::Outcome::kDone) {
        ok = empty_directory(listing, shown, failure);
      }
    }
    const Step removed = Steps::remove(entry);
    if (removed.outcome == Step::Outcome::kFailed) {
      return failure.note(removed.operation, shown, removed.error);
    }
    return ok;
  }

  // Removes everything in the directory being read as `listing`. Whether a listing still returns
  // every entry while entries are being removed is not promised, so the directory is read again
  // until a pass finds it empty or removes nothing more.
  static bool empty_directory(typename Steps::Listing& listing, const std::string& shown,
                              RemovalFailure& failure) noexcept {
    for (;;) {
      bool found = false;
      bool removed_any = false;
      Step next;
      while ((next = Steps::next(listing)).outcome == Step::Outcome::kDone) {
        found = true;
        typename Steps::Entry entry;
        std::string child;
        Step opened;
        try {
          child = join_path(shown, Steps::entry_name(listing));
          opened = Steps::open_entry(listing, entry);
        } catch (const std::bad_alloc&) {
          return failure.note("remove directory", shown, Steps::kOutOfMemory);
        }
        if (opened.outcome == Step::Outcome::kMissing) {
          removed_any = true;
        } else if (opened.outcome == Step::Outcome::kFailed) {
          failure.note(opened.operation, child, opened.error);
        } else if (remove_entry(entry, child, failure)) {
          removed_any = true;
        }
      }
      if (next.outcome == Step::Outcome::kFailed) {
        return failure.note(next.operation, shown, next.error);
      }
      if (!found) {
        return true;
      }
      if (!removed_any) {
        return false;
      }
      // Even when everything seen was removed, one more pass catches entries the listing skipped.
      Steps::restart(listing);
    }
  }
};

}  // namespace platform::tree_removal
