// The case table's source locations must point at the cases' names in the suite's source.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/core/file_system.hpp"
#include "suite_run.hpp"

namespace {

// The value of a string or number member of a flat JSON line; empty when absent.
std::string member(const std::string& line, const std::string& key) {
  // The quotes and the colon keep a value that merely equals `key` from matching; the colon must
  // follow the name without a space.
  const std::string quoted = "\"" + key + "\":";
  const std::size_t at = line.find(quoted);
  if (at == std::string::npos) {
    return {};
  }
  std::size_t begin = at + quoted.size();
  if (line[begin] == '"') {
    // Nothing is unescaped here: the value ends at the next quote, so this suits only values
    // without escaped quotes.
    const std::size_t end = line.find('"', begin + 1);
    return line.substr(begin + 1, end - begin - 1);
  }
  // Unquoted values run up to the next comma or closing brace, so a boolean comes back as the text
  // "false".
  const std::size_t end = line.find_first_of(",}", begin);
  return line.substr(begin, end - begin);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty element, so the size is the number of lines and line n is at
  // index n - 1.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(CaseTable, EveryListedSpanIsWhereTheNameStands) {
  const e2e::SuiteRun run = e2e::run_suite({"--list", "--format", "json"});
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  std::vector<std::string> names;
  for (const std::string& line : lines_of(run.out)) {
    if (member(line, "type") != "test") {
      continue;
    }
    const std::string name = member(line, "name");
    names.push_back(name);
    EXPECT_EQ(member(line, "kind"), "integration") << name;
    EXPECT_EQ(member(line, "ignored"), "false") << name;
    const std::string path = member(line, "source_path");
    EXPECT_EQ(path, "tests/auto_pick_integration.cpp");
    const std::vector<std::string> source =
        lines_of(platform::read_file(platform::join_path(APICK_SOURCE_DIR, path)));
    // std::stoul throws on an empty string, so a missing position fails the test instead of
    // passing as 0.
    const std::size_t start_line = std::stoul(member(line, "start_line"));
    const std::size_t start_col = std::stoul(member(line, "start_col"));
    // Both bounds must hold before `source` is indexed below; a line of 0 would wrap around.
    ASSERT_GE(start_line, 1u);
    ASSERT_LE(start_line, source.size()) << name;
    EXPECT_EQ(member(line, "end_line"), member(line, "start_line")) << name;
    // The end column is exclusive: a 33-character name starting at column 6 ends at 39.
    EXPECT_EQ(std::stoul(member(line, "end_col")), start_col + name.size()) << name;
    const std::string& text = source[start_line - 1];
    EXPECT_EQ(text.substr(start_col - 1, name.size()), name) << name << " at " << text;
    // The whole name, not the start of a longer word.
    EXPECT_EQ(text.substr(start_col - 1 + name.size(), 1), "(") << name << " at " << text;
  }
  // Compares order as well as content, and catches an empty listing, for which the loop checks
  // nothing.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "coexists_with_vantrel_reorientation_on_clear", "emits_auto_pick_on_clean_startup",
                "rejects_orlume_wrapper_agent_type", "rejects_silently_when_handoff_child"}));
}

}  // namespace
