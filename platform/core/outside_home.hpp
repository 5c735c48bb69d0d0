#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a run does about what its tool reaches outside its home (--outside-home).
enum class OutsideHomeMode {
  // Nothing is watched, at no cost.
  kOff,
  // Each case lists, after its verdict, what its tool reached.
  kReport,
  // As kReport, and a case whose tool reached anything fails.
  kFail,
};

// The kinds of access that a watch tells apart; a path's kinds are or-ed together.
enum AccessKind : unsigned {
  kAccessRead = 1u << 0,      // opened for reading
  kAccessWrite = 1u << 1,     // opened for writing
  kAccessCreate = 1u << 2,    // a file, folder, node or symbolic link made there
  kAccessTruncate = 1u << 3,  // cut short
  kAccessRename = 1u << 4,    // renamed, from there or to there
  kAccessRemove = 1u << 5,    // removed
  kAccessLink = 1u << 6,      // a hard link made, to there or there
  kAccessMode = 1u << 7,      // its mode, owner or extended attributes changed
  kAccessTimes = 1u << 8,     // its times changed
};

// The kinds in `kinds`, in the order of AccessKind, joined by ", " ("read, write").
std::string access_kinds_text(unsigned kinds);

// One path outside its home that a run's tool, or a process it started, reached.
struct OutsideAccess {
  // The path as the tool wrote it.
  std::string path;
  // The path it named: made absolute from the working folder or directory descriptor the tool
  // passed, with the symbolic links of its folders resolved (and of the last part, for a call
  // that follows it). Equal to `path` when that changed nothing.
  std::string resolved;
  // Every kind of access made to it during the run.
  unsigned kinds = 0;
  // The first process that reached it, and that process's command name.
  std::int64_t pid = 0;
  std::string process;
};

// What counts as outside for one run. All paths absolute, with their links resolved.
struct OutsideHomeRules {
  // The case's home: nothing under it is ever listed.
  std::string home;
  // The real home: the suite's own HOME, the home the password database gives its user, and the
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME of its environment. A read
  // is listed only under one of these.
  std::vector<std::string> real_homes;
  // Never listed, whatever the access: the temporary folder, /dev, /proc, /sys.
  std::vector<std::string> never_listed;
};

// The rules for a run whose home is `home`, from the suite's own environment and its user's
// entry in the password database. Reads the process environment: call it only where that is
// allowed. Throws Error naming the path that could not be resolved.
OutsideHomeRules outside_home_rules(std::string_view home);

// The part of those rules that is the same for every home, its home left empty; reads the
// environment and throws as above.
OutsideHomeRules outside_home_shared_rules();

// Why a run under `shared` could not list what the watch is for, in a sentence that can follow
// "--outside-home report: ": a real home inside a folder whose paths are never listed (a
// temporary folder that holds it, or that is the root); nullopt when it can. The real homes
// leave out "/" and what lies in /dev, /proc and /sys, which hold no user's files.
std::optional<std::string> outside_home_rules_unusable(const OutsideHomeRules& shared);

// The rules for a run whose home is `home`, the rest taken from `shared`, made earlier by
// outside_home_shared_rules(). Reads no environment. Throws Error naming `home` when it cannot
// be resolved.
OutsideHomeRules outside_home_rules(const OutsideHomeRules& shared, std::string_view home);

// Whether an access of `kinds` to the absolute, resolved `path` is one to list under `rules`.
bool outside_home_listed(const OutsideHomeRules& rules, std::string_view path, unsigned kinds);

// At most this many paths are listed per case; the rest are counted ("... and N more").
inline constexpr std::size_t kShownOutsideAccesses = 32;

// What one case's runs reached outside its home: each path once, with all its kinds, in the
// order first reached.
struct OutsideHome {
  std::vector<OutsideAccess> accesses;
  // Paths listed beyond kShownOutsideAccesses.
  std::size_t more = 0;
  // The resolved paths counted in `more`, so that each is counted once.
  std::set<std::string> counted_beyond;
  // Each way of reaching files that the watch could not see and the tool used, once
  // ("the tool used io_uring_setup").
  std::vector<std::string> not_watched;

  bool any() const noexcept { return !accesses.empty() || more != 0 || !not_watched.empty(); }
  // Adds `access`, merging its kinds into an entry for the same resolved path, or counting it
  // in `more` once the list is full.
  void add(OutsideAccess access);
  // Adds what `other` holds.
  void merge(const OutsideHome& other);
};

// Where a run tells what its tool reached outside its home.
class OutsideHomeSink {
 public:
  // Said once per watched run, before the run returns or throws. Never throws.
  virtual void note_outside_home(const OutsideHome& reached) noexcept = 0;

 protected:
  virtual ~OutsideHomeSink() = default;
};

// Why this build cannot watch what a tool reaches outside its home on this system, in a
// sentence that can follow "--outside-home report: "; nullopt when it can. Defined by each
// backend; asked once, before any case runs, when the mode is not kOff.
std::optional<std::string> outside_home_watch_unavailable();

}  // namespace platform
