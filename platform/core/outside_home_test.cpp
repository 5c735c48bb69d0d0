/*
 * Checks how accesses outside a run's home are judged, gathered and merged. The tests of listing
 * and of refused rules write their rules by hand, and those of OutsideHome feed it made-up
 * accesses from access(), so none of these looks at the machine's folders. The last two tests,
 * left out on Windows, derive rules from the process environment: ScopedEnv sets the variables
 * first and puts them back when the test ends. Their results also depend on the password database
 * and the temporary folder.
 */
#include "platform/core/outside_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/environment.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/outside_home_steps.hpp"

namespace platform {
namespace {

// The text follows the bits from the lowest up, not the order in which a caller or-ed them: the
// third row names times first and still expects it last.
TEST(AccessKindsTextTest, NamesEachKindInOrder) {
  struct Row {
    unsigned kinds;
    const char* text;
  };
  const Row rows[] = {
      {0, ""},
      {kAccessRead, "read"},
      {kAccessTimes | kAccessRead | kAccessWrite, "read, write, times"},
      {kAccessCreate | kAccessTruncate | kAccessRename | kAccessRemove | kAccessLink | kAccessMode,
       "create, truncate, rename, remove, link, mode"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(access_kinds_text(row.kinds), row.text) << row.kinds;
  }
}

// The case's home lies inside /tmp, which is itself never listed, so paths there are refused by
// either rule. /srv/config is a second real home outside the first, as an XDG variable could name.
OutsideHomeRules sample_rules() {
  return OutsideHomeRules{
      "/tmp/case/home", {"/home/al", "/srv/config"}, {"/tmp", "/dev", "/proc", "/sys"}};
}

// The near misses matter most. "/home/alice/.profile" starts with "/home/al", but the next
// character is "i" and not "/", so it is not beneath that home; "/tmpfile" and "/device" are told
// from "/tmp" and "/dev" in the same way. For "/home/alice/x" one kind besides reading is enough
// to list it, though it lies in no real home.
TEST(OutsideHomeListedTest, JudgesByFolderOnComponentBoundariesAndKind) {
  struct Row {
    const char* path;
    unsigned kinds;
    bool listed;
  };
  const Row rows[] = {
      // A read only under a real home, on whole components.
      {"/home/al/.config/yurn/config", kAccessRead, true},
      {"/home/al", kAccessRead, true},
      {"/home/alice/.profile", kAccessRead, false},
      {"/srv/config/yurn", kAccessRead, true},
      {"/etc/passwd", kAccessRead, false},
      {"/usr/lib/libc.so.6", kAccessRead, false},
      // Any other kind anywhere outside the home and the folders never listed.
      {"/etc/yurn.conf", kAccessWrite, true},
      {"/work/build/out", kAccessCreate, true},
      {"/home/alice/x", kAccessRemove | kAccessRead, true},
      {"/home/al/.bashrc", kAccessTimes, true},
      // The home, the temporary folder, /dev, /proc and /sys never.
      {"/tmp/case/home", kAccessWrite, false},
      {"/tmp/case/home/.config/yurn/config", kAccessCreate | kAccessWrite, false},
      {"/tmp/case/homework", kAccessRead, false},
      {"/tmp/other", kAccessWrite, false},
      {"/tmpfile", kAccessWrite, true},
      {"/dev/null", kAccessWrite, false},
      {"/device", kAccessWrite, true},
      {"/proc/self/attr/current", kAccessWrite, false},
      {"/sys/fs/cgroup/x", kAccessWrite, false},
      // Nothing opened, nothing listed.
      {"/home/al/.bashrc", 0, false},
  };
  const OutsideHomeRules rules = sample_rules();
  for (const Row& row : rows) {
    EXPECT_EQ(outside_home_listed(rules, row.path, row.kinds), row.listed)
        << row.path << " " << access_kinds_text(row.kinds);
  }
}

TEST(OutsideHomeListedTest, AHomeUnderARealHomeIsStillNeverListed) {
  // No folder is never listed here, so only the rule for the home itself can refuse the first
  // path.
  const OutsideHomeRules rules{"/home/al/cases/home", {"/home/al"}, {}};
  EXPECT_FALSE(outside_home_listed(rules, "/home/al/cases/home/.yurn", kAccessRead));
  EXPECT_TRUE(outside_home_listed(rules, "/home/al/cases/.yurn", kAccessRead));
}

// Builds an access whose `path` differs from its `resolved`, so that a test can tell which of the
// two entries are matched by, and whose process name follows from the pid.
OutsideAccess access(std::string resolved, unsigned kinds, std::int64_t pid) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
  std::string process = "p";
  process += std::to_string(pid);
  // Initializers in braces are evaluated from left to right, so `resolved` is read for the path
  // before it is moved from.
  return OutsideAccess{resolved + "/written", std::move(resolved), kinds, pid, std::move(process)};
}

// A real home in a folder whose paths are never listed could have nothing read in it listed:
// the run is refused, naming both.
TEST(OutsideHomeRulesTest, ARealHomeInANeverListedFolderIsRefused) {
  struct Row {
    std::vector<std::string> real_homes;
    std::vector<std::string> never_listed;
    std::optional<std::string> names;  // the folder that holds a real home
  };
  // The row with "/" covers a folder that ends in a slash itself, where no further slash is
  // expected after the prefix. In the row with two real homes only the second lies in /tmp, which
  // is enough to refuse the rules.
  const std::vector<Row> rows = {
      {{"/home/u", "/home/u/.config"}, {"/tmp", "/dev", "/proc", "/sys"}, std::nullopt},
      {{"/home/u"}, {"/", "/dev"}, "/"},
      {{"/home/u", "/tmp/u/.cache"}, {"/tmp", "/dev"}, "/tmp"},
      {{"/tmp"}, {"/tmp"}, "/tmp"},
      // Whole components only: /tmpfoo is not in /tmp.
      {{"/tmpfoo"}, {"/tmp"}, std::nullopt},
  };
  for (const Row& row : rows) {
    // The home stays empty because the check reads only the two lists.
    const OutsideHomeRules rules{"", row.real_homes, row.never_listed};
    const std::optional<std::string> why = outside_home_rules_unusable(rules);
    // An ASSERT, since *row.names is read below and must hold a value whenever `why` does.
    ASSERT_EQ(why.has_value(), row.names.has_value()) << row.real_homes.back();
    if (why) {
      // Searches for the folder with the words on both sides of it; a bare "/" would be found in
      // the path of the real home as well.
      EXPECT_NE(why->find(" lies in " + *row.names + ", whose paths are never listed"),
                std::string::npos)
          << *why;
    }
  }
}

TEST(OutsideHomeTest, KeepsEachPathOnceWithItsKindsAndFirstProcess) {
  OutsideHome reached;
  EXPECT_FALSE(reached.any());
  reached.add(access("/a", kAccessRead, 1));
  reached.add(access("/b", kAccessWrite, 2));
  // The second access to "/a" adds its kind to the entry already there, while the path, pid and
  // process stay those of the first.
  reached.add(access("/a", kAccessTimes, 3));
  ASSERT_EQ(reached.accesses.size(), 2u);
  EXPECT_EQ(reached.accesses[0].resolved, "/a");
  EXPECT_EQ(reached.accesses[0].kinds, kAccessRead | kAccessTimes);
  EXPECT_EQ(reached.accesses[0].pid, 1);
  EXPECT_EQ(reached.accesses[0].process, "p1");
  EXPECT_EQ(reached.accesses[0].path, "/a/written");
  EXPECT_EQ(reached.accesses[1].resolved, "/b");
  EXPECT_TRUE(reached.any());
}

TEST(OutsideHomeTest, CountsEachPathBeyondTheCapOnce) {
  OutsideHome reached;
  // 37 paths, each added twice: the first 32 fill the list and the other 5 are counted. The second
  // add of a counted path must leave `more` alone, or it would reach 10.
  for (std::size_t i = 0; i < kShownOutsideAccesses + 5; ++i) {
    reached.add(access("/p" + std::to_string(i), kAccessWrite, 1));
    reached.add(access("/p" + std::to_string(i), kAccessRead, 1));
  }
  // A full list still takes new kinds for a path it holds, as the search for an equal entry comes
  // before the check of the size.
  reached.add(access("/p0", kAccessMode, 9));
  EXPECT_EQ(reached.accesses.size(), kShownOutsideAccesses);
  EXPECT_EQ(reached.more, 5u);
  EXPECT_EQ(reached.accesses[0].kinds, kAccessWrite | kAccessRead | kAccessMode);
}

TEST(OutsideHomeTest, MergesRunsAsOneWithEachNotWatchedReasonOnce) {
  OutsideHome first;
  first.add(access("/a", kAccessRead, 1));
  first.not_watched.push_back("the tool used io_uring_setup");
  OutsideHome second;
  second.add(access("/a", kAccessWrite, 2));
  second.add(access("/b", kAccessCreate, 2));
  second.not_watched.push_back("the tool used io_uring_setup");
  second.not_watched.push_back("the tool used mount");
  first.merge(second);
  ASSERT_EQ(first.accesses.size(), 2u);
  EXPECT_EQ(first.accesses[0].kinds, kAccessRead | kAccessWrite);
  EXPECT_EQ(first.accesses[0].pid, 1);
  EXPECT_EQ(first.accesses[1].resolved, "/b");
  EXPECT_EQ(first.not_watched,
            (std::vector<std::string>{"the tool used io_uring_setup", "the tool used mount"}));

  // Holds 32 listed paths and 2 counted ones. Merging it twice must give the same as once: the
  // second time the listed paths match their entries and the counted ones are already in
  // counted_beyond, where adding up `more` would give 4.
  OutsideHome full;
  for (std::size_t i = 0; i < kShownOutsideAccesses + 2; ++i) {
    full.add(access("/q" + std::to_string(i), kAccessWrite, 1));
  }
  OutsideHome total;
  total.merge(full);
  total.merge(full);
  EXPECT_EQ(total.accesses.size(), kShownOutsideAccesses);
  EXPECT_EQ(total.more, 2u);
}

#if !defined(_WIN32)
// Sets and restores variables of the process environment: runs on the main thread, with no
// other threads running.
class ScopedEnv {
 public:
  // The former value is fetched in the initializer list, before the body changes the variable. No
  // value means that the variable is to be unset.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), former_(get_env(name_)) {
    value ? set_env(name_, *value) : remove_env(name_);
  }
  // A copy would restore the variable a second time, at the end of its own life.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { former_ ? set_env(name_, *former_) : remove_env(name_); }

 private:
  // Must be declared before former_, whose initializer reads it.
  std::string name_;
  std::optional<std::string> former_;
};

TEST(OutsideHomeRulesTest, TakesTheRealHomesFromTheEnvironmentAndThePasswordDatabase) {
  // Resolved here too, since the rules hold the temporary folder with its links resolved.
  const std::string temp = outside_home_steps::resolved_path(temp_directory());
  // Each variable takes another path: HOME needs resolving, the config folder does not exist and
  // is kept as written, the empty and the unset one are skipped, and the cache folder repeats HOME
  // and must not appear twice.
  const ScopedEnv home("HOME", "/usr/../usr/share");
  const ScopedEnv config("XDG_CONFIG_HOME", "/etc/xdg-not-there/config");
  const ScopedEnv data("XDG_DATA_HOME", "");
  const ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  const ScopedEnv cache("XDG_CACHE_HOME", "/usr/share");
  const OutsideHomeRules rules = outside_home_rules(temp + "/./case-home");
  EXPECT_EQ(rules.home, temp + "/case-home");
  std::vector<std::string> expected{"/usr/share"};
  // The password database's home comes second, between HOME and the XDG folders, unless it repeats
  // HOME.
  if (const std::optional<std::string> password_home =
          outside_home_steps::password_database_home()) {
    const std::string resolved = outside_home_steps::resolved_path(*password_home);
    if (resolved != "/usr/share") {
      expected.push_back(resolved);
    }
  }
  expected.push_back("/etc/xdg-not-there/config");
  EXPECT_EQ(rules.real_homes, expected);
  EXPECT_EQ(rules.never_listed, (std::vector<std::string>{temp, "/dev", "/proc", "/sys"}));
}

// A home of "/" (a user without one) or in /dev, /proc, /sys holds no user's files: left out of
// the real homes, as every read would otherwise be one of them.
TEST(OutsideHomeRulesTest, LeavesOutAHomeThatHoldsNoUsersFiles) {
  const ScopedEnv home("HOME", "/");
  const ScopedEnv config("XDG_CONFIG_HOME", "/proc/self/../config");
  const ScopedEnv data("XDG_DATA_HOME", "/dev/shm/data");
  const ScopedEnv state("XDG_STATE_HOME", "/usr/share");
  const ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  const OutsideHomeRules rules = outside_home_shared_rules();
  // The home from the password database cannot be set here, so each entry is checked instead of
  // comparing the whole list.
  for (const std::string& real : rules.real_homes) {
    EXPECT_NE(real, "/");
    EXPECT_FALSE(real.starts_with("/dev/") || real.starts_with("/proc/") ||
                 real.starts_with("/sys/"))
        << real;
  }
  // An ordinary folder must stay, or a list left empty would pass the loop above.
  EXPECT_NE(std::find(rules.real_homes.begin(), rules.real_homes.end(), "/usr/share"),
            rules.real_homes.end());
}
#endif

}  // namespace
}  // namespace platform
