#include "platform/core/program_search.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"

namespace platform {
namespace {

// Rows marked POSIX only need what Windows' search has not (execute permission, programs without
// an extension, an empty folder in PATH, /bin/sh); Windows' own rows are in
// windows/program_search_windows_test.cpp.
#if defined(_WIN32)
constexpr const char* kSeparator = ";";
constexpr const char* kNoneFound = "no program of that name (with .com or .exe) in ";
#else
constexpr const char* kSeparator = ":";
constexpr const char* kNoneFound = "no executable file of that name in ";
#endif

class ProgramSearch : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : {a_, b_, c_}) {
      create_directory(folder);
    }
    // `tool` in a is not executable and in b is a folder, so only c's may be taken.
    file(a_ + "/tool", 0644);
    create_directory(b_ + "/tool");
    file(c_ + "/tool", 0755);
    file(a_ + "/first", 0755);
    file(b_ + "/first", 0755);
    file(b_ + "/plain", 0644);
  }

  static void file(const std::string& path, int mode) {
    write_file(path, "#!/bin/sh\n");
#if defined(_WIN32)
    static_cast<void>(mode);
#else
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
#endif
  }

  TempDir dir_ = TempDir::create();
  std::string a_ = dir_.path() + "/a";
  std::string b_ = dir_.path() + "/b";
  std::string c_ = dir_.path() + "/c";
};

TEST_F(ProgramSearch, TakesTheFirstExecutableFileAsAShellWould) {
  const std::string path = a_ + kSeparator + b_ + kSeparator + c_;
  struct Case {
    std::string name;
    std::string expected;
  };
  std::vector<Case> cases = {
      // A name with a slash is a path, taken as given whether or not anything is there.
      {"./tool", "./tool"},
      {"no/such/thing", "no/such/thing"},
  };
#if !defined(_WIN32)
  // POSIX only: programs without an extension, told by their execute permission.
  cases.push_back({"tool", c_ + "/tool"});
  cases.push_back({"first", a_ + "/first"});
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(find_program(c.name, path), c.expected) << c.name;
  }
}

#if !defined(_WIN32)
// POSIX only: Windows skips an empty folder in PATH and has no /bin/sh.
TEST_F(ProgramSearch, AnEmptyFolderInPathIsTheCurrentOne) {
  const std::string saved = current_directory();
  ASSERT_EQ(::chdir(c_.c_str()), 0);
  const std::string found = find_program("tool", b_ + "::" + a_);
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(found, "./tool");
}

TEST_F(ProgramSearch, WithoutPathTheSystemDefaultIsSearched) {
  EXPECT_EQ(find_program("sh", std::nullopt), "/bin/sh");
}
#endif

TEST_F(ProgramSearch, SaysWhatWasSearchedWhenNothingFits) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
    ErrorKind kind;
    std::string message;
  };
  const std::string path = a_ + kSeparator + b_;
  std::vector<Case> cases = {
      {"missing", path, ErrorKind::kNotFound,
       "find program missing: not found: " + std::string(kNoneFound) + "PATH=" + path},
      {"apick-surely-missing", std::nullopt, ErrorKind::kNotFound, ""},
      {"", a_, ErrorKind::kInvalidInput, "find program: invalid input: the program name is empty"},
  };
#if !defined(_WIN32)
  // POSIX only: a file without execute permission.
  cases.push_back({"plain", path, ErrorKind::kPermissionDenied,
                   "find program plain: permission denied: the files of that name in PATH=" + path +
                       " are not executable"});
#endif
  for (const Case& c : cases) {
    try {
      static_cast<void>(find_program(c.name, c.path));
      ADD_FAILURE() << c.name << ": found";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.name;
      if (c.message.empty()) {
        EXPECT_NE(std::string(error.what()).find("default search path"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("(PATH is unset)"), std::string::npos)
            << error.what();
      } else {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace platform
