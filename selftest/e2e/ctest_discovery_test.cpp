// CTest must know each case of the suite by its own name, as the suite lists it, and run it
// alone against the configured tool.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

const std::vector<std::string> kCaseNames = {
    "coexists_with_vantrel_reorientation_on_clear", "emits_auto_pick_on_clean_startup",
    "rejects_orlume_wrapper_agent_type", "rejects_silently_when_handoff_child"};

// Runs ctest over our build folder from a folder of its own: ctest writes its logs under the
// folder it is pointed at, and this test may itself be running under a ctest of the build
// folder, whose log must stay whole.
class CtestOfTheBuild : public testing::Test {
 protected:
  void SetUp() override {
    platform::write_file(dir_.path() + "/CTestTestfile.cmake",
                         "subdirs([==[" APICK_BINARY_DIR "]==])\n");
  }

  e2e::SuiteRun ctest(std::vector<std::string> args) {
    args.insert(args.begin(), {"--test-dir", dir_.path()});
    return e2e::run_program(APICK_CTEST_COMMAND, std::move(args));
  }

  platform::TempDir dir_ = platform::TempDir::create();
};

TEST_F(CtestOfTheBuild, ListsEveryCaseUnderTheSuiteLabel) {
  const e2e::SuiteRun run = ctest({"-N", "-L", "suite"});
  ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out << run.err;
  for (const std::string& name : kCaseNames) {
    EXPECT_NE(run.out.find(": " + name + "\n"), std::string::npos) << name << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("Total Tests: 4\n"), std::string::npos) << run.out;
}

// The member `name` of a JSON object; throws when it is missing, so that the test fails rather
// than crashes.
const yurn::JsonValue& member(const yurn::JsonValue& object, const std::string& name) {
  const yurn::JsonValue* value = object.find(name);
  if (value == nullptr) {
    throw std::runtime_error("no member '" + name + "' in the JSON at offset " +
                             std::to_string(object.offset));
  }
  return *value;
}

// The strings of a JSON array.
std::vector<std::string> strings_of(const yurn::JsonValue& array) {
  std::vector<std::string> texts;
  for (const yurn::JsonValue& item : array.items) {
    texts.push_back(item.text);
  }
  return texts;
}

TEST_F(CtestOfTheBuild, EachCaseRunsAloneByItsExactNameAgainstTheConfiguredTool) {
  const e2e::SuiteRun run = ctest({"--show-only=json-v1", "-L", "suite"});
  ASSERT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out << run.err;
  const yurn::JsonValue info = yurn::parse_json(run.out);
  std::vector<std::string> names;
  for (const yurn::JsonValue& test : member(info, "tests").items) {
    const std::string& name = member(test, "name").text;
    names.push_back(name);
    EXPECT_EQ(strings_of(member(test, "command")),
              (std::vector<std::string>{APICK_SUITE_EXE, "--exact", name}));
    std::vector<std::string> environment;
    std::vector<std::string> labels;
    for (const yurn::JsonValue& property : member(test, "properties").items) {
      if (member(property, "name").text == "ENVIRONMENT") {
        environment = strings_of(member(property, "value"));
      } else if (member(property, "name").text == "LABELS") {
        labels = strings_of(member(property, "value"));
      }
    }
    EXPECT_EQ(environment, std::vector<std::string>{"BUILD_EXE_yurn=" APICK_CONFIGURED_YURN})
        << name;
    EXPECT_EQ(labels, std::vector<std::string>{"suite"}) << name;
  }
  EXPECT_EQ(names, kCaseNames);
}

}  // namespace
