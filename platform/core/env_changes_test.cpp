// The rules by which a child's environment is made from ours, on every system; names match as
// the system compares them, so rows that hold on one system only are marked so.
#include "platform/core/env_changes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/child_process.hpp"

namespace platform {
namespace {

#if defined(_WIN32)
constexpr bool kNamesFoldCase = true;
#else
constexpr bool kNamesFoldCase = false;
#endif

struct EnvCase {
  const char* description;
  std::vector<std::string> base;
  std::vector<EnvChange> changes;
  std::vector<std::string> expected;
};

TEST(ApplyEnvChanges, AppliesChangesInOrderAndKeepsTheRest) {
  std::vector<EnvCase> cases = {
      {"no changes", {"A=1", "B=2", "C=3"}, {}, {"A=1", "B=2", "C=3"}},
      {"set replaces in place", {"A=1", "B=2", "C=3"}, {{"B", "x"}}, {"A=1", "B=x", "C=3"}},
      {"set of a new name appends", {"A=1", "B=2"}, {{"D", "4"}}, {"A=1", "B=2", "D=4"}},
      {"removal drops every entry of the name",
       {"A=1", "B=2", "A=3", "C=4"},
       {{"A", std::nullopt}},
       {"B=2", "C=4"}},
      {"removal of an absent name", {"A=1"}, {{"Z", std::nullopt}}, {"A=1"}},
      {"set leaves one entry of a duplicated name",
       {"A=1", "B=2", "A=3"},
       {{"A", "x"}},
       {"A=x", "B=2"}},
      {"values may hold '=' and be empty",
       {"B=c=d", "E="},
       {{"A", "x=y"}, {"E", std::nullopt}, {"F", ""}},
       {"B=c=d", "A=x=y", "F="}},
      {"a later change of a name wins",
       {"A=1", "B=2"},
       {{"A", std::nullopt}, {"A", "new"}, {"B", "x"}, {"B", std::nullopt}},
       {"A=new"}},
  };
  // A row for this system's way of matching names.
  if (kNamesFoldCase) {
    // The child's environment block is built by these rules: a change must catch every
    // spelling.
    cases.push_back(
        {"a change catches every spelling",
         {"Path=C:\\Windows", "Yurn_Handoff_Child=1", "YURN_HANDOFF_CHILD=2", "Other=x"},
         {{"YURN_HANDOFF_CHILD", std::nullopt}, {"PATH", "C:\\tools"}},
         {"PATH=C:\\tools", "Other=x"}});
  } else {
    cases.push_back({"names match exactly, never by prefix or case",
                     {"PATH=/bin", "PATHX=1", "path=2", "PAT=3"},
                     {{"PATH", std::nullopt}, {"PA", "y"}},
                     {"PATHX=1", "path=2", "PAT=3", "PA=y"}});
  }
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(apply_env_changes(c.base, c.changes), c.expected);
  }
}

TEST(CommandEnv, KeepsOneEntryPerNameWithTheLatestChange) {
  Command command;
  command.set_env("A", "1")
      .remove_env("B")
      .remove_env("A")
      .set_env("B", "2")
      .set_env("a", "3")
      .set_env("B", "4");

  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  for (const EnvChange& change : command.env) {
    entries.emplace_back(change.name, change.value);
  }
  // Where names fold case, "a" is the change of "A", which keeps its first spelling.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected =
      kNamesFoldCase
          ? std::vector<std::pair<std::string, std::optional<std::string>>>{{"A", "3"}, {"B", "4"}}
          : std::vector<std::pair<std::string, std::optional<std::string>>>{
                {"A", std::nullopt}, {"B", "4"}, {"a", "3"}};
  EXPECT_EQ(entries, expected);
}

TEST(CommandEnv, ALaterSpellingOfANameReplacesTheChangeWhereNamesFoldCase) {
  Command command;
  command.set_env("Vtl_Home", "a").set_env("VTL_HOME", "b");
  ASSERT_EQ(command.env.size(), kNamesFoldCase ? 1u : 2u);
  EXPECT_EQ(command.env.back().value, "b");
}

}  // namespace
}  // namespace platform
