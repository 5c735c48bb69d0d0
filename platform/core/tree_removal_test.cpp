#include "platform/core/tree_removal.hpp"

#include <gtest/gtest.h>

#include <map>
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

struct FakeSteps {
  static constexpr SystemError kOutOfMemory = 12;

  struct Entry {
    std::string path;
  };
  struct Listing {
    std::string path;
    std::vector<std::string> names;
    std::size_t at = 0;
    int pass = 0;
  };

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

  static Step open_top(const std::string& top, Entry& entry) {
    entry.path = top;
    return g_tree.count(top) != 0 ? Step{} : Step{Step::Outcome::kMissing};
  }
  static Step next(Listing& listing) noexcept {
    return listing.at < listing.names.size() ? (++listing.at, Step{}) : Step{Step::Outcome::kEnd};
  }
  static std::string entry_name(const Listing& listing) { return listing.names[listing.at - 1]; }
  static Step open_entry(const Listing& listing, Entry& entry) {
    entry.path = join_path(listing.path, entry_name(listing));
    return g_tree.count(entry.path) != 0 ? Step{} : Step{Step::Outcome::kMissing};
  }
  static bool is_directory(const Entry& entry) noexcept { return g_tree[entry.path].directory; }
  static Step open_listing(Entry& entry, Listing& listing) {
    if (g_tree[entry.path].unreadable) {
      return Step::failed("open directory", 13);
    }
    listing.path = entry.path;
    fill(listing);
    return {};
  }
  static void restart(Listing& listing) {
    ++listing.pass;
    fill(listing);
  }
  static Step remove(Entry& entry) noexcept {
    const FakeNode& node = g_tree[entry.path];
    const char* operation = node.directory ? "remove directory" : "remove file";
    if (node.refuses_removal) {
      return Step::failed(operation, 1);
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
  }
  // Adds `path` below `parent` (empty for the top).
  static std::string add(const std::string& parent, const std::string& name, FakeNode node) {
    const std::string path = parent.empty() ? name : join_path(parent, name);
    if (!parent.empty()) {
      g_tree[parent].children.push_back(name);
    }
    g_tree[path] = std::move(node);
    return path;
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
  // top: a pass that removed something, then one that removed nothing; b: read once in each.
  EXPECT_EQ(g_passes, 4);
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

}  // namespace
}  // namespace platform::tree_removal
