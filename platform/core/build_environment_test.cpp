/*
 * Checks how built executables and the target runner are found, mostly through a fake environment
 * that records each name it is asked for, so those cases leave the process environment alone. The
 * path cases lay out real files in a temporary folder, from a table whose {root} and {exe} markers
 * are filled in at run time. One test goes through the process environment instead, and must save,
 * set, read and restore its variables in that order.
 */
#include "platform/core/build_environment.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"

namespace platform {
namespace {

// Stands in for the process environment, and remembers what was asked of it.
struct FakeEnv {
  std::map<std::string, std::string> values;
  // Names in the order they were looked up, unset ones included.
  std::vector<std::string> asked;

  EnvLookup lookup() {
    // The lookup holds a pointer to this FakeEnv, so the object must stay alive and in place while
    // the lookup is used; values set later are still seen.
    return [this](const std::string& name) -> std::optional<std::string> {
      asked.push_back(name);
      const auto found = values.find(name);
      if (found == values.end()) {
        return std::nullopt;
      }
      return found->second;
    };
  }
};

// "{exe}" in `text` stands for the system's executable suffix.
std::string with_suffix(std::string text) {
  const std::string marker = "{exe}";
  // Replaces the first marker only, so a table entry can hold at most one.
  if (const std::size_t at = text.find(marker); at != std::string::npos) {
    text.replace(at, marker.size(), executable_suffix());
  }
  return text;
}

// "{root}/a/b" stands for a/b in the test's temporary folder, joined as the system joins paths;
// other text is taken as it is. "{exe}" as in with_suffix.
std::string under(const std::string& root, std::string text) {
  text = with_suffix(std::move(text));
  const std::string marker = "{root}";
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  if (text.rfind(marker, 0) != 0) {
    return text;
  }
  std::string path = root;
  // A view into the local `text`, which must not change while the loop runs.
  std::string_view rest = std::string_view(text).substr(marker.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // Skips empty pieces. For "{root}/bin/yurn" the rest is "/bin/yurn": the leading slash adds
    // nothing, then "bin" and "yurn" are joined in turn, the last one with no slash after it.
    if (slash != 0) {
      path = join_path(path, rest.substr(0, slash));
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  return path;
}

TEST(LocateBuiltExecutable, FollowsTheVariableElseLooksBesideTheSuite) {
  struct Case {
    const char* description;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string self;
    std::optional<std::string> variable;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"sibling of the suite",
       {},
       {"bin/suite", "bin/yurn{exe}"},
       "bin/suite",
       {},
       "{root}/bin/yurn{exe}"},
      {"suite among intermediates looks one folder up",
       {},
       {"bin/deps/suite", "bin/yurn{exe}"},
       "bin/deps/suite",
       {},
       "{root}/bin/yurn{exe}"},
      {"a sibling among intermediates is not the product",
       {},
       {"bin/deps/suite", "bin/deps/yurn{exe}"},
       "bin/deps/suite",
       {},
       std::nullopt},
      {"only a folder named exactly like the intermediates counts",
       {},
       {"bin/mydeps/suite", "bin/yurn{exe}"},
       "bin/mydeps/suite",
       {},
       std::nullopt},
      {"nothing there", {}, {"bin/suite"}, "bin/suite", {}, std::nullopt},
      {"a directory there is taken",
       {"bin/yurn{exe}"},
       {"bin/suite"},
       "bin/suite",
       {},
       "{root}/bin/yurn{exe}"},
      {"the variable wins over an existing sibling",
       {},
       {"bin/suite", "bin/yurn{exe}", "other/yurn{exe}"},
       "bin/suite",
       "{root}/other/yurn{exe}",
       "{root}/other/yurn{exe}"},
      {"the variable is returned as it is, even when nothing is there",
       {},
       {"bin/suite", "bin/yurn{exe}"},
       "bin/suite",
       "relative/../not-there",
       "relative/../not-there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // A fresh folder for each case, so that files from one cannot satisfy the search of another.
    const TempDir temp = TempDir::create();
    const std::string& root = temp.path();
    for (const std::string& dir : c.dirs) {
      create_directories(join_path(root, with_suffix(dir)));
    }
    for (const std::string& file : c.files) {
      const std::string path = join_path(root, with_suffix(file));
      // Files may sit several folders deep, as in bin/deps/suite, and the table does not list
      // those folders.
      create_directories(parent_path(path));
      write_file(path, "");
    }
    FakeEnv env;
    // An unset variable is left out of the map rather than stored as "", because an empty value is
    // an error and not a reason to look beside the suite.
    if (c.variable) {
      env.values["BUILD_EXE_yurn"] = under(root, *c.variable);
    }

    const std::optional<std::string> found =
        locate_built_executable("yurn", env.lookup(), join_path(root, c.self));

    EXPECT_EQ(found, c.expected ? std::optional(under(root, *c.expected)) : std::nullopt);
    // Exactly one lookup, under the full variable name, whether or not the search then falls back
    // to the folder.
    EXPECT_EQ(env.asked, std::vector<std::string>{"BUILD_EXE_yurn"});
  }
}

TEST(LocateBuiltExecutable, AnEmptyVariableIsAnErrorNotAFallback) {
  // With a tool beside the suite, falling back would quietly judge that tool instead.
  const TempDir temp = TempDir::create();
  write_file(join_path(temp.path(), "yurn"), "");
  FakeEnv env;
  env.values["BUILD_EXE_yurn"] = "";
  try {
    locate_built_executable("yurn", env.lookup(), join_path(temp.path(), "suite"));
    // Reached only when nothing was thrown; an exception of another type escapes the handler and
    // fails the test as well.
    ADD_FAILURE() << "an empty BUILD_EXE_yurn was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
    // For this error the path is the variable's name, not a file.
    EXPECT_EQ(error.path(), "BUILD_EXE_yurn");
  }
}

TEST(TargetRunner, SplitsOnSpacesDroppingEmptyWords) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"   ", {}},
      {"qemu-aarch64", {"qemu-aarch64"}},
      {"qemu-aarch64 -L /usr/aarch64-linux-gnu", {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"}},
      {"  wine   --quiet ", {"wine", "--quiet"}},
      // Only spaces separate words.
      {"a\tb", {"a\tb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    FakeEnv env;
    // Keeps unset (nullopt) and set but empty ("") apart on the way in, though both must give no
    // words.
    if (c.value) {
      env.values["BUILD_TARGET_RUNNER"] = *c.value;
    }
    EXPECT_EQ(target_runner(env.lookup()), c.expected);
  }
}

TEST(BuildEnvironment, ProcessEnvironmentVersionsReadTheVariables) {
  const std::string exe_var = "BUILD_EXE_apick_probe_tool";
  // Saved before the first change, since these variables belong to the whole process and later
  // tests would see what is left behind.
  const std::optional<std::string> saved_exe = get_env(exe_var);
  const std::optional<std::string> saved_runner = get_env("BUILD_TARGET_RUNNER");
  set_env(exe_var, "/opt/probe/tool");
  set_env("BUILD_TARGET_RUNNER", "runner --flag");

  const std::optional<std::string> found = locate_built_executable("apick_probe_tool");
  const std::vector<std::string> runner = target_runner();

  // Removing first covers a variable that was unset before; one that had a value gets it back.
  // Both are restored before the checks below.
  remove_env(exe_var);
  if (saved_exe) {
    set_env(exe_var, *saved_exe);
  }
  remove_env("BUILD_TARGET_RUNNER");
  if (saved_runner) {
    set_env("BUILD_TARGET_RUNNER", *saved_runner);
  }
  // The path need not exist, because a value from the variable is taken as given.
  EXPECT_EQ(found, "/opt/probe/tool");
  EXPECT_EQ(runner, (std::vector<std::string>{"runner", "--flag"}));
}

TEST(MissingExecutableMessage, NamesTheVariableAndTheFolder) {
  EXPECT_EQ(missing_executable_message("yurn"),
            "no executable named yurn: set BUILD_EXE_yurn or build yurn next to the suite");
}

}  // namespace
}  // namespace platform
