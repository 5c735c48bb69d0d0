#include "platform/runner/case_context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(CaseContext, ScopesNestAndStayOnTheirThread) {
  EXPECT_EQ(CaseContext::current(), nullptr);
  CaseContext outer(false);
  CaseContext inner(true);
  {
    const CaseContext::Scope outer_scope(&outer);
    EXPECT_EQ(CaseContext::current(), &outer);
    {
      const CaseContext::Scope inner_scope(&inner);
      EXPECT_EQ(CaseContext::current(), &inner);
      // Another worker thread runs another case, never this one.
      std::thread([] { EXPECT_EQ(CaseContext::current(), nullptr); }).join();
    }
    EXPECT_EQ(CaseContext::current(), &outer);
  }
  EXPECT_EQ(CaseContext::current(), nullptr);
}

// The line that a case's report gets: counted or not, commands escaped so that a tool cannot
// move a terminal's cursor or hide the lines after it, and bounded in number and length.
TEST(CaseContext, LeftRunningLineNamesCountAndSafeCommands) {
  struct Row {
    const char* what;
    LeftRunning ended;
    std::string line;
  };
  const std::string long_word(kShownCommandBytes + 5, 'a');
  const Row rows[] = {
      {"nothing", {}, ""},
      {"one", {1, false, {"sleep 60"}}, "ended 1 process that the tool left running: sleep 60"},
      {"two, one command unknown",
       {2, false, {"sleep 60"}},
       "ended 2 processes that the tool left running: sleep 60"},
      {"uncounted",
       {0, true, {}},
       "ended the processes that the tool left running in its process group (how many is not "
       "known on this system)"},
      {"escaped",
       {1, false, {"x\x1b[8m\\\xff"}},
       "ended 1 process that the tool left running: x\\x1b[8m\\x5c\\xff"},
      {"cut",
       {1, false, {long_word}},
       "ended 1 process that the tool left running: " + long_word.substr(0, kShownCommandBytes) +
           "..."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(left_running_text(row.ended), row.line) << row.what;
  }
  LeftRunning many{20, false, std::vector<std::string>(20, "p")};
  const std::string text = left_running_text(many);
  EXPECT_TRUE(text.ends_with("p; p; ...")) << text;
}

// A case's runs add up, and what it ended is kept whatever else the case notes.
TEST(CaseContext, LeftRunningAddsUpOverRuns) {
  CaseContext context(false);
  context.note_left_running({1, false, {"a"}});
  context.note_left_running({2, true, {"b", "c"}});
  EXPECT_EQ(context.left_running().count, 3u);
  EXPECT_TRUE(context.left_running().uncounted);
  EXPECT_EQ(context.left_running().commands, (std::vector<std::string>{"a", "b", "c"}));
}

// Each path once, its kinds, the resolved path when it differs, the process, escaped so that no
// byte can change a terminal's state; then the count past the cap and what was not watched.
TEST(CaseContext, OutsideHomeLinesShowEachPathSafely) {
  CaseContext context(false);
  OutsideHome first;
  first.add({"/u/.bashrc", "/u/.bashrc", kAccessWrite | kAccessCreate, 4242, "yurn"});
  first.add({"link/../x\x1b[8m", "/s/x\x1b[8m", kAccessRead, 4243, "yu\\rn"});
  context.note_outside_home(first);
  OutsideHome second;
  second.add({"/u/.bashrc", "/u/.bashrc", kAccessTruncate, 5000, "other"});
  second.not_watched.push_back("the tool used io_uring_setup");
  context.note_outside_home(second);
  EXPECT_EQ(outside_home_lines(context.outside_home()),
            (std::vector<std::string>{
                "write, create, truncate /u/.bashrc (pid 4242 yurn)",
                "read link/../x\\x1b[8m -> /s/x\\x1b[8m (pid 4243 yu\\x5crn)",
                "not watched: the tool used io_uring_setup",
            }));
  OutsideHome many;
  for (std::size_t i = 0; i < kShownOutsideAccesses + 3; ++i) {
    const std::string path = "/u/" + std::to_string(i);
    many.add({path, path, kAccessRead, 1, ""});
  }
  const std::vector<std::string> lines = outside_home_lines(many);
  ASSERT_EQ(lines.size(), kShownOutsideAccesses + 1);
  EXPECT_EQ(lines.front(), "read /u/0 (pid 1)");
  EXPECT_EQ(lines.back(), "... and 3 more");
  EXPECT_TRUE(outside_home_lines(OutsideHome{}).empty());
}

}  // namespace
}  // namespace platform
