#include <stdlib.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/build_environment.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/error.hpp"
#include "platform/windows/environment_windows.hpp"
#include "platform/windows/unique_handle.hpp"

namespace platform {
namespace {

using namespace std::literals;

constexpr const char* kName = "APICK_ENVIRONMENT_TEST_VARIABLE";
constexpr const wchar_t* kWideName = L"APICK_ENVIRONMENT_TEST_VARIABLE";

// The value the system holds, read with Win32 directly so that the functions under test do not
// check themselves.
std::optional<std::wstring> system_value(const wchar_t* name) {
  wchar_t buffer[256];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 256);
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return std::nullopt;
  }
  return std::wstring(buffer, length);
}

// The entries of the system's environment whose name is `name` in any spelling.
std::vector<std::wstring> spellings_of(const std::wstring& name) {
  std::vector<std::wstring> found;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (_wcsnicmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == L'=') {
      found.emplace_back(entry);
    }
  }
  ::FreeEnvironmentStringsW(block);
  return found;
}

// Owns the test variables: starts with them unset in every spelling and leaves them so. These
// tests change the environment and must run on the main thread with no other threads started.
class EnvironmentWindowsTest : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

  static void clear() {
    for (const wchar_t* name : {kWideName, L"APICK_CHILD_SEES", L"YURN_HANDOFF_CHILD"}) {
      while (!spellings_of(name).empty()) {
        ASSERT_TRUE(::SetEnvironmentVariableW(name, nullptr));
      }
      ASSERT_EQ(::_wputenv_s(name, L""), 0);
    }
  }
};

TEST_F(EnvironmentWindowsTest, SetGetAndRemoveThroughTheSystem) {
  EXPECT_EQ(get_env(kName), std::nullopt);
  set_env(kName, "first value");
  EXPECT_EQ(get_env(kName), "first value");
  EXPECT_EQ(system_value(kWideName), L"first value");
  const std::vector<std::string> snapshot = environment_snapshot();
  EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), kName + "=first value"s), snapshot.end());
  // Empty is a value, not the absence of one.
  set_env(kName, "");
  EXPECT_EQ(get_env(kName), "");
  EXPECT_EQ(system_value(kWideName), L"");
  remove_env(kName);
  EXPECT_EQ(get_env(kName), std::nullopt);
  EXPECT_EQ(system_value(kWideName), std::nullopt);
  EXPECT_NO_THROW(remove_env(kName));
}

// getenv reads the C runtime's copy, which SetEnvironmentVariableW alone leaves stale: code that
// reads it (the C and C++ libraries, GoogleTest) must see what we set and removed.
TEST_F(EnvironmentWindowsTest, TheRuntimesCopyFollows) {
  set_env(kName, "seen by getenv");
  ASSERT_NE(std::getenv(kName), nullptr);
  EXPECT_STREQ(std::getenv(kName), "seen by getenv");
  remove_env(kName);
  EXPECT_EQ(std::getenv(kName), nullptr);
}

// What we set is read back, whatever the runtime's copy says, and the other way round.
TEST_F(EnvironmentWindowsTest, OurReadsSeeTheSystemNotTheRuntimesCopy) {
  ASSERT_TRUE(::SetEnvironmentVariableW(kWideName, L"system only"));
  EXPECT_EQ(get_env(kName), "system only");
  ASSERT_EQ(::_wputenv_s(kWideName, L"runtime"), 0);
  ASSERT_TRUE(::SetEnvironmentVariableW(kWideName, nullptr));
  EXPECT_EQ(get_env(kName), std::nullopt);
}

TEST_F(EnvironmentWindowsTest, NamesMatchWhateverTheirCase) {
  set_env("Yurn_Handoff_Child", "1");
  EXPECT_EQ(get_env("YURN_HANDOFF_CHILD"), "1");
  remove_env("YURN_HANDOFF_CHILD");
  EXPECT_EQ(get_env("Yurn_Handoff_Child"), std::nullopt);
  EXPECT_TRUE(spellings_of(L"YURN_HANDOFF_CHILD").empty());

  // A set replaces any spelling, and leaves the one it was given.
  set_env("yurn_handoff_child", "old");
  set_env("YURN_HANDOFF_CHILD", "new");
  EXPECT_EQ(spellings_of(L"YURN_HANDOFF_CHILD"),
            std::vector<std::wstring>{L"YURN_HANDOFF_CHILD=new"});
}

// Wine, started from Linux, passes on two spellings of one name, which Windows itself never
// holds; each removal takes one. Nothing of either may be left for a child to see.
TEST_F(EnvironmentWindowsTest, EverySpellingGoesEvenWhenTheParentGaveSeveral) {
  if (spellings_of(L"APICK_TWO_SPELLINGS").size() < 2) {
    GTEST_SKIP() << "start with Apick_Two_Spellings and APICK_TWO_SPELLINGS both set (as "
                    "scripts/test-windows does, through wine) to test this";
  }
  remove_env("apick_two_spellings");
  EXPECT_TRUE(spellings_of(L"APICK_TWO_SPELLINGS").empty());
  EXPECT_EQ(get_env("APICK_TWO_SPELLINGS"), std::nullopt);
}

TEST_F(EnvironmentWindowsTest, TextCrossesAsUtf16) {
  set_env(kName, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(system_value(kWideName), L"caf\x00E9 \xD83D\xDE00");
  EXPECT_EQ(get_env(kName), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(get_env_text(kName), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// A value the system holds that is not valid UTF-16 comes out with U+FFFD for each lone
// surrogate: get_env reports it so, get_env_text has no text to give.
TEST_F(EnvironmentWindowsTest, ALoneSurrogateComesOutReplaced) {
  ASSERT_TRUE(::SetEnvironmentVariableW(kWideName, L"a\xD800z"));
  EXPECT_EQ(get_env(kName), "a\xEF\xBF\xBDz");
  EXPECT_EQ(get_env_text(kName), std::nullopt);
}

// A value that names a file is never taken altered: the build variables are refused, naming
// the variable, instead of naming a file that is not there.
TEST_F(EnvironmentWindowsTest, ALoneSurrogateIsNoExactValue) {
  ASSERT_TRUE(::SetEnvironmentVariableW(kWideName, L"C:\\tools\\yurn\xD800.exe"));
  try {
    static_cast<void>(get_env_exact(kName));
    ADD_FAILURE() << "read";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(error.path(), kName);
    EXPECT_NE(error.reason().find("not valid UTF-16"), std::string::npos) << error.what();
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(kWideName, L"C:\\tools\\caf\x00E9.exe"));
  EXPECT_EQ(get_env_exact(kName), "C:\\tools\\caf\xC3\xA9.exe");

  constexpr const wchar_t* kBuildVariable = L"BUILD_EXE_apick_environment_test";
  ASSERT_TRUE(::SetEnvironmentVariableW(kBuildVariable, L"C:\\tools\\yurn\xDC00.exe"));
  try {
    static_cast<void>(locate_built_executable("apick_environment_test"));
    ADD_FAILURE() << "located";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(std::string(error.what())
                  .rfind("read build variable BUILD_EXE_apick_environment_test: ", 0),
              0u)
        << error.what();
    EXPECT_NE(error.reason().find("not valid UTF-16"), std::string::npos) << error.what();
  }
  static_cast<void>(::SetEnvironmentVariableW(kBuildVariable, nullptr));
}

TEST_F(EnvironmentWindowsTest, WhatCannotBeSetIsRefusedNamingIt) {
  struct Case {
    std::string name;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"A=B", "the value", "A=B to the value"},
      {"", "x", " to x"},
      {kName, "cut\0short"s, "to cut\\0short"},
      {kName + "\0x"s, "value", kName + "\\0x to value"s},
      {kName, "bad \xFF", "to bad \\xFF"},
      {"bad \xFE name", "value", "bad \\xFE name to value"},
  };
  set_env(kName, "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    try {
      set_env(c.name, c.value);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput);
      EXPECT_NE(std::string(error.what()).find(c.shown), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(get_env(kName), "kept");
  EXPECT_THROW(remove_env("A=B"), Error);
  EXPECT_THROW(remove_env(kName + "\0x"s), Error);
  EXPECT_EQ(get_env(kName + "=B"s), std::nullopt);
  EXPECT_EQ(get_env(""), std::nullopt);
}

// What a child inherits is the system's environment, which must hold what we set and not what
// we removed. cmd.exe's exit status says whether it saw the variable.
TEST_F(EnvironmentWindowsTest, ChildrenSeeWhatWasSetAndRemoved) {
  const auto child_sees = [](const wchar_t* name) {
    std::wstring command = L"cmd.exe /d /c if defined ";
    command += name;
    command += L" (exit 7) else (exit 3)";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &process)) {
      ADD_FAILURE() << "cannot start cmd.exe: error " << ::GetLastError();
      return false;
    }
    const windows::UniqueHandle process_handle(process.hProcess);
    const windows::UniqueHandle thread_handle(process.hThread);
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(::GetExitCodeProcess(process.hProcess, &code));
    EXPECT_TRUE(code == 7 || code == 3) << code;
    return code == 7;
  };
  set_env("APICK_CHILD_SEES", "yes");
  EXPECT_TRUE(child_sees(L"APICK_CHILD_SEES"));
  remove_env("apick_child_sees");
  EXPECT_FALSE(child_sees(L"APICK_CHILD_SEES"));
}

TEST(SameEnvNameTest, FoldsCaseAsTheSystemDoes) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"PATH", "Path", true},
      {"YURN_HANDOFF_CHILD", "yurn_handoff_child", true},
      {"PATH", "PATHS", false},
      {"A_1", "a_1", true},
      // '@' and '`' sit just before 'A' and 'a': folding is for letters only.
      {"@", "`", false},
      {"[", "{", false},
      // The system's table folds letters beyond ASCII too.
      {"CAF\xC3\x89", "caf\xC3\xA9", true},
      {"CAF\xC3\x89", "CAFE", false},
      // Not text: byte for byte.
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_env_name(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(EnvironmentBlock, AppliesChangesWhateverTheCaseAndSortsAsWindowsExpects) {
  const std::vector<std::wstring> entries = {
      L"Path=C:\\Windows", L"=C:=C:\\work", L"zeta=z",     L"Yurn_Handoff_Child=1",
      L"alpha=a",          L"Vtl_Home=old", L"BAD=\xD800", L"YURN_HANDOFF_CHILD=2",
  };
  const std::vector<EnvChange> changes = {
      {"YURN_HANDOFF_CHILD", std::nullopt},
      {"VTL_HOME", "C:\\Temp\\.tmpAbc123"},
      {"NEW_ONE", "caf\xC3\xA9"},
      {"MISSING", std::nullopt},
  };
  // Hidden entries first ('=' sorts before letters), then by name without regard to case; the
  // value that is not UTF-16 passes as it was.
  const std::wstring expected =
      L"=C:=C:\\work\0"
      L"alpha=a\0"
      L"BAD=\xD800\0"
      L"NEW_ONE=caf\x00E9\0"
      L"Path=C:\\Windows\0"
      L"VTL_HOME=C:\\Temp\\.tmpAbc123\0"
      L"zeta=z\0"
      L"\0"s;
  EXPECT_EQ(windows::environment_block(entries, changes), expected);
  EXPECT_EQ(windows::environment_block({}, {}), L"\0\0"s);
  EXPECT_EQ(windows::environment_block({L"A=1"}, {{"a", std::nullopt}}), L"\0\0"s);
}

// A change that no UTF-16 can hold is refused, naming what it was for; nothing is half applied.
TEST(EnvironmentBlock, RefusesAChangeThatIsNotText) {
  struct Case {
    EnvChange change;
    const char* operation;
  };
  const Case cases[] = {
      {{"BAD\xFF", "x"}, "pass an environment variable to a child"},
      {{"GOOD", "bad\xFF"}, "pass the value of environment variable GOOD to a child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      static_cast<void>(windows::environment_block({L"A=1"}, {{"A", "2"}, c.change}));
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kInvalidInput) << error.what();
      EXPECT_EQ(error.operation(), c.operation);
    }
  }
}

}  // namespace
}  // namespace platform
