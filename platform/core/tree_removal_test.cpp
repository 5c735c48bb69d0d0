#include "platform/core/tree_removal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/file_system.hpp"

// The walk's policy over a tree in memory, where a system's quirks (a listing that skips what is
// being removed, an entry that refuses to go, a directory that cannot be read) are set at will.
namespace platform::tree_removal {
namespace {

struct FakeNode {
  bool directory = false;
  std::vector<std::string> children;
  bool refuses_removal = false;
  bool unreadable = false;
  // Left out of this many passes over its directory, as a listing may do while it changes.
  int hidden_passes = 0;
  // Closed to its owner until the owner's permissions are given back.
  bool closed_to_owner = false;
  // Another file system mounted here, and what detaching it uncovers (or nothing, for a mount
  // that may not be detached).
  int device = 1;
  std::optional<std::vector<std::string>> uncovered;
  std::uint64_t file = 0;
};

FakeNode node(bool directory, bool refuses_removal = false, bool unreadable = false,
              int hidden_passes = 0) {
  FakeNode made;
  made.directory = directory;
  made.refuses_removal = refuses_removal;
  made.unreadable = unreadable;
  made.hidden_passes = hidden_passes;
  return made;
}
constexpr bool kDirectory = true;
constexpr bool kFile = false;

std::map<std::string, FakeNode> g_tree;
int g_passes = 0;
// Directories open now, and at most at once.
int g_open = 0;
int g_most_open = 0;
// Below this many open, an opening fails as for want of descriptors (0: no such limit).
int g_descriptor_limit = 0;
std::vector<std::string> g_given_back;
std::vector<std::string> g_detached;
std::uint64_t g_next_file = 1;
// The next this many openings of a directory above fail, as when it was moved meanwhile.
int g_moved = 0;

struct FakeSteps {
  static constexpr SystemError kOutOfMemory = 12;
  static constexpr SystemError kTooManyLinks = 40;
  static constexpr std::size_t kHeldLevels = 4;

  struct Entry {
    std::string path;
    DirectoryIdentity identity;
  };
  struct Listing {
    std::string path;
    std::vector<std::string> names;
    std::size_t at = 0;
    int pass = 0;
    bool open = false;
    DirectoryIdentity identity;
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { close(*this); }
  };

  static DirectoryIdentity identity_at(const std::string& path) {
    const FakeNode& at = g_tree[path];
    DirectoryIdentity identity;
    identity.device = static_cast<std::uint64_t>(at.device);
    identity.file = at.file;
    return identity;
  }

  static void fill(Listing& listing) {
    ++g_passes;
    listing.names.clear();
    listing.at = 0;
    for (const std::string& name : g_tree[listing.path].children) {
      const auto found = g_tree.find(join_path(listing.path, name));
      if (found != g_tree.end() && found->second.hidden_passes <= listing.pass) {
        listing.names.push_back(name);
      }
    }
  }

  // Opens `listing` on `path`, as a descriptor would be.
  static Step open_at(const std::string& path, Listing& listing) {
    if (g_descriptor_limit != 0 && g_open >= g_descriptor_limit) {
      return Step::failed("open directory", 24, Step::Outcome::kTooMany);
    }
    listing.path = path;
    listing.open = true;
    listing.identity = identity_at(path);
    g_most_open = std::max(g_most_open, ++g_open);
    fill(listing);
    return {};
  }

  static Step open_top(const std::string& top, Entry& entry) {
    entry.path = top;
    if (g_tree.count(top) == 0) {
      return {Step::Outcome::kMissing};
    }
    entry.identity = identity_at(top);
    return g_tree[top].closed_to_owner ? Step::failed("open directory", 13, Step::Outcome::kDenied)
                                       : Step{};
  }
  static Step next(Listing& listing) noexcept {
    return listing.at < listing.names.size() ? (++listing.at, Step{}) : Step{Step::Outcome::kEnd};
  }
  static std::string entry_name(const Listing& listing) { return listing.names[listing.at - 1]; }
  static Step open_entry(const Listing& listing, Entry& entry) {
    EXPECT_TRUE(listing.open);
    entry.path = join_path(listing.path, entry_name(listing));
    if (g_tree.count(entry.path) == 0) {
      return {Step::Outcome::kMissing};
    }
    entry.identity = identity_at(entry.path);
    return {};
  }
  static bool is_directory(const Entry& entry) noexcept { return g_tree[entry.path].directory; }
  static const DirectoryIdentity& identity(const Entry& entry) noexcept { return entry.identity; }
  static Step open_listing(const Listing* parent, Entry& entry, Listing& listing) {
    EXPECT_TRUE(parent == nullptr || parent->open);
    const FakeNode& at = g_tree[entry.path];
    if (at.unreadable) {
      return Step::failed("open directory", 13);
    }
    if (at.closed_to_owner) {
      return Step::failed("open directory", 13, Step::Outcome::kDenied);
    }
    return open_at(entry.path, listing);
  }
  static const DirectoryIdentity& listing_identity(const Listing& listing) noexcept {
    return listing.identity;
  }
  static Step give_owner_back(const Listing* /*parent*/, const Entry& entry) {
    g_given_back.push_back(entry.path);
    g_tree[entry.path].closed_to_owner = false;
    return {};
  }
  static Step let_owner_remove(const Listing& listing) {
    if (g_tree[listing.path].closed_to_owner) {
      g_given_back.push_back(listing.path);
    }
    return {};
  }
  static Step detach(const Listing* parent, const std::string& name) {
    const std::string path = parent == nullptr ? name : join_path(parent->path, name);
    g_detached.push_back(path);
    FakeNode& at = g_tree[path];
    if (!at.uncovered) {
      return Step::failed("detach mount point", 1);
    }
    // What was mounted stays where it was, out of the tree's reach; ours is uncovered.
    // What lies below, with this system's separator.
    std::string prefix = join_path(path, "x");
    prefix.pop_back();
    std::vector<std::string> below;
    for (const auto& [other, node] : g_tree) {
      if (other.rfind(prefix, 0) == 0 &&
          std::find(at.uncovered->begin(), at.uncovered->end(), other.substr(prefix.size())) ==
              at.uncovered->end()) {
        below.push_back(other);
      }
    }
    for (const std::string& other : below) {
      g_tree["mounted:" + other] = g_tree[other];
      g_tree.erase(other);
    }
    FakeNode& uncovered = g_tree[path];
    uncovered.children = *uncovered.uncovered;
    uncovered.uncovered.reset();
    uncovered.device = 1;
    uncovered.closed_to_owner = false;
    return {};
  }
  static Step open_parent(const Listing& child, Listing& parent,
                          const DirectoryIdentity& identity) {
    EXPECT_TRUE(child.open);
    if (g_moved > 0) {
      --g_moved;
      return Step::failed("open directory", 116);
    }
    const std::string path = parent_path(child.path);
    if (g_tree.count(path) == 0 || identity_at(path).file != identity.file) {
      return Step::failed("open directory", 116);
    }
    return open_at(path, parent);
  }
  static void close(Listing& listing) noexcept {
    if (listing.open) {
      listing.open = false;
      --g_open;
    }
  }
  static void restart(Listing& listing) {
    ++listing.pass;
    fill(listing);
  }
  static Step remove(const Listing* parent, Entry& entry) noexcept {
    EXPECT_TRUE(parent == nullptr || parent->open);
    const FakeNode& node = g_tree[entry.path];
    const char* operation = node.directory ? "remove directory" : "remove file";
    if (node.refuses_removal || node.device != 1) {
      return Step::failed(operation, node.device != 1 ? 16 : 1);
    }
    for (const std::string& name : node.children) {
      if (g_tree.count(join_path(entry.path, name)) != 0) {
        return Step::failed(operation, 39);
      }
    }
    g_tree.erase(entry.path);
    return {};
  }
};

using FakeWalk = Walk<FakeSteps>;

class TreeRemovalTest : public testing::Test {
 protected:
  void SetUp() override {
    g_tree.clear();
    g_passes = 0;
    g_open = 0;
    g_most_open = 0;
    g_descriptor_limit = 0;
    g_given_back.clear();
    g_detached.clear();
    g_moved = 0;
  }
  void TearDown() override { EXPECT_EQ(g_open, 0) << "a directory was left open"; }
  // Adds `path` below `parent` (empty for the top).
  static std::string add(const std::string& parent, const std::string& name, FakeNode node) {
    const std::string path = parent.empty() ? name : join_path(parent, name);
    if (!parent.empty()) {
      g_tree[parent].children.push_back(name);
    }
    node.file = g_next_file++;
    g_tree[path] = std::move(node);
    return path;
  }
  // The paths left in the tree, but for what detaching moved out of its reach.
  static std::vector<std::string> left_in_tree() {
    std::vector<std::string> left;
    for (const auto& [path, node] : g_tree) {
      if (path.rfind("mounted:", 0) != 0) {
        left.push_back(path);
      }
    }
    return left;
  }
};

TEST_F(TreeRemovalTest, ReadsADirectoryAgainUntilAPassFindsItEmpty) {
  const std::string top = add("", "top", node(kDirectory));
  const std::string a = add(top, "a", node(kDirectory));
  add(a, "x", node(kFile));
  add(top, "late", node(kFile, false, false, 1));
  add(top, "later", node(kFile, false, false, 2));
  RemovalFailure failure;
  EXPECT_TRUE(FakeWalk::remove_tree(top, failure));
  EXPECT_TRUE(g_tree.empty());
  EXPECT_EQ(failure.operation, nullptr);
}

TEST_F(TreeRemovalTest, KeepsTheFirstFailureAndStopsWhenAPassRemovesNothing) {
  const std::string top = add("", "top", node(kDirectory));
  const std::string held = add(top, "held", node(kFile, true));
  const std::string b = add(top, "b", node(kDirectory));
  add(b, "also_held", node(kFile, true));
  add(top, "removable", node(kFile));
  RemovalFailure failure;
  EXPECT_FALSE(FakeWalk::remove_tree(top, failure));
  ASSERT_NE(failure.operation, nullptr);
  EXPECT_STREQ(failure.operation, "remove file");
  EXPECT_EQ(failure.path, held);
  EXPECT_EQ(failure.error, 1u);
  EXPECT_EQ(g_tree.count(join_path(top, "removable")), 0u);
  // top: a pass that removed something, then one that found nothing but what could not be
  // removed; b: read once, and skipped by the second pass.
  EXPECT_EQ(g_passes, 3);
}

// It may be empty and go all the same, but what it held cannot be told: the failure stands.
TEST_F(TreeRemovalTest, ADirectoryThatCannotBeReadIsStillRemovedAndReported) {
  const std::string top = add("", "top", node(kDirectory));
  const std::string closed = add(top, "closed", node(kDirectory, false, true));
  RemovalFailure failure;
  EXPECT_FALSE(FakeWalk::remove_tree(top, failure));
  EXPECT_STREQ(failure.operation, "open directory");
  EXPECT_EQ(failure.path, closed);
  EXPECT_TRUE(g_tree.empty());
}

TEST_F(TreeRemovalTest, NothingAtTheTopIsNoFailureButNoRemovalEither) {
  RemovalFailure failure;
  EXPECT_FALSE(FakeWalk::remove_tree("missing", failure));
  EXPECT_EQ(failure.operation, nullptr);
}

// A chain far deeper than the directories the walk may hold open, with a file at every level:
// closed ancestors are opened again on the way up.
TEST_F(TreeRemovalTest, ADeepTreeIsRemovedWithFewDirectoriesOpen) {
  struct Row {
    const char* label;
    int descriptor_limit;
    int moved;
  };
  const Row rows[] = {
      {"within its own bound", 0, 0},
      // Fewer than it would hold: it closes ancestors when an opening fails for want of them.
      {"with fewer descriptors", 3, 0},
      // A directory above not found again: walked again from the top.
      {"moved meanwhile", 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SetUp();
    g_descriptor_limit = row.descriptor_limit;
    g_moved = row.moved;
    std::string at = add("", "top", node(kDirectory));
    for (int depth = 0; depth < 300; ++depth) {
      add(at, "f", node(kFile));
      at = add(at, "d", node(kDirectory));
    }
    RemovalFailure failure;
    EXPECT_TRUE(FakeWalk::remove_tree("top", failure));
    EXPECT_TRUE(g_tree.empty());
    EXPECT_EQ(failure.operation, nullptr) << failure.path;
    EXPECT_LE(g_most_open, row.descriptor_limit != 0 ? row.descriptor_limit
                                                     : static_cast<int>(FakeSteps::kHeldLevels));
    EXPECT_EQ(g_open, 0);
  }
}

TEST_F(TreeRemovalTest, ATreeThatKeepsMovingIsGivenUpAndSaysSo) {
  std::string at = add("", "top", node(kDirectory));
  for (int depth = 0; depth < 20; ++depth) {
    at = add(at, "d", node(kDirectory));
  }
  g_moved = 1000;
  RemovalFailure failure;
  EXPECT_FALSE(FakeWalk::remove_tree("top", failure));
  EXPECT_STREQ(failure.operation, "open directory");
  EXPECT_EQ(failure.error, 116u);
  EXPECT_EQ(g_tree.count("top"), 1u);
}

// What is mounted in the tree is never entered: detached where allowed (the directory it
// covered is then removed as any other), else left and named; a mount point closed to its owner
// never has permissions given back, as it lies outside the tree.
TEST_F(TreeRemovalTest, AMountPointIsDetachedOrLeftButNeverEntered) {
  for (const bool detachable : {true, false}) {
    SCOPED_TRACE(detachable ? "detachable" : "not detachable");
    SetUp();
    const std::string top = add("", "top", node(kDirectory));
    add(top, "file", node(kFile));
    FakeNode mount_point = node(kDirectory);
    mount_point.device = 2;
    mount_point.closed_to_owner = true;
    if (detachable) {
      mount_point.uncovered = std::vector<std::string>{"own"};
    }
    const std::string mnt = add(top, "mnt", mount_point);
    add(mnt, "precious", node(kFile));
    add(add(mnt, "sub", node(kDirectory)), "deep", node(kFile));
    if (detachable) {
      g_tree[join_path(mnt, "own")] = node(kFile);
    }
    RemovalFailure failure;
    EXPECT_EQ(FakeWalk::remove_tree(top, failure), detachable);
    EXPECT_EQ(g_detached, std::vector<std::string>{mnt});
    EXPECT_TRUE(g_given_back.empty());
    if (detachable) {
      EXPECT_TRUE(left_in_tree().empty());
      EXPECT_EQ(failure.operation, nullptr);
      EXPECT_EQ(g_tree.count("mounted:" + join_path(mnt, "precious")), 1u);
      EXPECT_EQ(g_tree.count("mounted:" + join_path(mnt, "sub")), 1u);
    } else {
      EXPECT_STREQ(failure.operation, "detach mount point");
      EXPECT_EQ(failure.path, mnt);
      EXPECT_EQ(left_in_tree(), (std::vector<std::string>{
                                    top, mnt, join_path(mnt, "precious"), join_path(mnt, "sub"),
                                    join_path(join_path(mnt, "sub"), "deep")}));
    }
  }
}

TEST_F(TreeRemovalTest, ATopMountedOverSinceItWasMadeIsDetachedFirst) {
  for (const bool detachable : {true, false}) {
    SCOPED_TRACE(detachable ? "detachable" : "not detachable");
    SetUp();
    FakeNode covered = node(kDirectory);
    covered.device = 2;
    if (detachable) {
      covered.uncovered = std::vector<std::string>{};
    }
    const std::string top = add("", "top", covered);
    add(top, "precious", node(kFile));
    DirectoryIdentity made;
    made.device = 1;
    made.file = g_tree[top].file;
    RemovalFailure failure;
    EXPECT_EQ(FakeWalk::remove_tree(top, failure, &made), detachable);
    EXPECT_EQ(g_detached, std::vector<std::string>{top});
    EXPECT_EQ(g_tree.count("mounted:" + join_path(top, "precious")), detachable ? 1u : 0u);
    EXPECT_EQ(left_in_tree().empty(), detachable);
    if (!detachable) {
      EXPECT_STREQ(failure.operation, "detach mount point");
      EXPECT_EQ(failure.path, top);
    }
  }
}

TEST(MountedOverTest, TheSameDirectoryThroughAnotherMountIsStillOurs) {
  const DirectoryIdentity made{1, 7, 30};
  struct Row {
    const char* label;
    DirectoryIdentity now;
    bool mounted_over;
  };
  const Row rows[] = {
      {"as made", {1, 7, 30}, false},
      {"replaced by a folder of the same mount", {1, 8, 30}, false},
      {"in a mount namespace of its own", {1, 7, 31}, false},
      {"a folder of the same device bound over it", {1, 8, 31}, true},
      {"another device", {2, 7, 31}, true},
      {"another device, where mounts have no ids", {2, 7, 0}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_mounted_over(row.now, made), row.mounted_over) << row.label;
  }
}

TEST_F(TreeRemovalTest, FoldersClosedToTheirOwnerGetTheOwnersPermissionsBack) {
  FakeNode closed = node(kDirectory);
  closed.closed_to_owner = true;
  const std::string top = add("", "top", closed);
  const std::string inner = add(top, "inner", closed);
  add(inner, "file", node(kFile));
  RemovalFailure failure;
  EXPECT_TRUE(FakeWalk::remove_tree(top, failure));
  EXPECT_TRUE(g_tree.empty());
  EXPECT_EQ(g_given_back, (std::vector<std::string>{top, inner}));
}

}  // namespace
}  // namespace platform::tree_removal
