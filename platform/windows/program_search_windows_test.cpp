#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/program_search.hpp"
#include "platform/core/temp_dir.hpp"

namespace platform {
namespace {

class ProgramSearchWindows : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : {a_, b_, c_}) {
      create_directory(folder);
    }
    // In a, `tool` has no extension and `tool.bat` is a batch file, neither of which
    // CreateProcessW starts; in b, `tool.exe` is a folder. Only c's may be taken.
    write_file(join_path(a_, "tool"), "");
    write_file(join_path(a_, "tool.bat"), "");
    create_directory(join_path(b_, "tool.exe"));
    write_file(join_path(c_, "tool.exe"), "");
    write_file(join_path(a_, "first.exe"), "");
    write_file(join_path(b_, "first.exe"), "");
    write_file(join_path(b_, "old.com"), "");
    write_file(join_path(c_, "old.exe"), "");
    write_file(join_path(c_, "Mixed.EXE"), "");
  }

  TempDir dir_ = TempDir::create();
  std::string a_ = join_path(dir_.path(), "a");
  std::string b_ = join_path(dir_.path(), "b");
  std::string c_ = join_path(dir_.path(), "c folder");
};

TEST_F(ProgramSearchWindows, TakesTheFirstProgramAsCreateProcessWouldStartIt) {
  const std::string path = a_ + ";" + b_ + ";\"" + c_ + "\"";
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"tool", join_path(c_, "tool.exe")},
      {"tool.exe", join_path(c_, "tool.exe")},
      {"first", join_path(a_, "first.exe")},
      // .com before .exe, as in Windows' own PATHEXT, but only within one folder.
      {"old", join_path(b_, "old.com")},
      {"mixed", join_path(c_, "mixed.exe")},
      {"MIXED.exe", join_path(c_, "MIXED.exe")},
      // A name with a path in it is taken as given, whether or not anything is there.
      {".\\tool", ".\\tool"},
      {"no/such/thing", "no/such/thing"},
      {"C:thing", "C:thing"},
      // ... with ".exe" added when nothing is there and the name has no extension.
      {join_path(c_, "tool"), join_path(c_, "tool.exe")},
      {join_path(c_, "TOOL"), join_path(c_, "TOOL.exe")},
      {join_path(a_, "tool"), join_path(a_, "tool")},
      {join_path(b_, "tool"), join_path(b_, "tool")},
      {join_path(c_, "tool.bin"), join_path(c_, "tool.bin")},
  };
  for (const Case& c : cases) {
    // The file system ignores case, so "mixed" finds Mixed.EXE under the name that was asked for.
    EXPECT_EQ(find_program(c.name, path), c.expected) << c.name;
  }
}

TEST_F(ProgramSearchWindows, EmptyEntriesAreSkippedAndTheCurrentFolderIsNotSearched) {
  // Only found through the current folder, were it searched.
  write_file(join_path(a_, "here.exe"), "");
  ASSERT_NO_THROW(find_program("first", ";;" + a_ + ";"));
  EXPECT_THROW(find_program("here", ";" + b_), Error);
}

TEST_F(ProgramSearchWindows, WithoutPathTheSystemFoldersAreSearched) {
  const std::string found = find_program("cmd", std::nullopt);
  EXPECT_EQ(file_kind(found), FileKind::kRegular) << found;
  EXPECT_TRUE(is_absolute_path(found)) << found;
}

TEST_F(ProgramSearchWindows, SaysWhatWasSearchedWhenNothingFits) {
  const std::string path = a_ + ";" + b_;
  try {
    static_cast<void>(find_program("tool", path));
    FAIL() << "found";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kNotFound);
    EXPECT_EQ(std::string(error.what()),
              "find program tool: not found: no program of that name (with .com or .exe) in PATH=" +
                  path);
  }
  try {
    static_cast<void>(find_program("apick-surely-missing", std::nullopt));
    FAIL() << "found";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("(PATH is unset)"), std::string::npos) << error.what();
  }
  EXPECT_THROW(find_program("", path), Error);
}

}  // namespace
}  // namespace platform
