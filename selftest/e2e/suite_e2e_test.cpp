// Runs the real suite executable against our reference yurn and against small fake tools that
// each break one rule, and checks verdicts, exit status and exact messages.

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/environment.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/shell_line.hpp"
#include "platform/core/temp_dir.hpp"
#ifdef _WIN32
#include "platform/windows/unique_handle.hpp"
#endif
#include "suite_run.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kClear;
using e2e::kHandoff;
using e2e::kOrlume;
using e2e::kStartup;
const std::vector<std::string> kAllCases = {kClear, kStartup, kOrlume, kHandoff};

// Its start-up answer passes; its other answers carry the tag after a CR LF and before a NUL,
// and mention auto-pick on standard error, which fails the three refusal cases.
const FakeScript kLeak = FakeScript().out("first\r\n<vtl-live-auto-pick>\0x\n"s).err("auto-pick\n");
const FakeTool kLeakyTool = {.orlume = kLeak, .handoff = kLeak, .clear = kLeak};

class SuiteE2E : public testing::Test {
 protected:
  void SetUp() override { platform::create_directory(tmp_); }

  // Runs the suite against the fake tool, with a temporary folder of its own.
  e2e::SuiteRun run(const FakeTool& tool, std::vector<std::string> args = {}) const {
    return e2e::run_suite(std::move(args), e2e::fake_env(tool, {{e2e::kTempFolderVar, tmp_}}));
  }

  // What the suite left in its temporary folder.
  std::vector<std::string> leftovers() const { return e2e::directory_entries(tmp_); }

  platform::TempDir dir_ = platform::TempDir::create();
  std::string tmp_ = platform::join_path(dir_.path(), "tmp");
};

std::string verdict_line(const std::string& name, bool ok) {
  return "test " + name + " ... " + (ok ? "ok" : "FAILED") + "\n";
}

TEST(SuiteAgainstReferenceTool, AllFourCasesPass) {
  const e2e::SuiteRun run = e2e::run_suite({}, {{"BUILD_EXE_yurn", APICK_YURN_EXE}});
  EXPECT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out << run.err;
  EXPECT_EQ(run.out.rfind("running 4 tests\n", 0), 0u) << run.out;
  for (const std::string& name : kAllCases) {
    EXPECT_NE(run.out.find(verdict_line(name, true)), std::string::npos) << run.out;
  }
  EXPECT_NE(run.out.find("test result: ok. 4 passed; 0 failed; 0 ignored; 0 filtered out; "),
            std::string::npos)
      << run.out;
}

struct BrokenRule {
  std::string label;
  FakeTool tool;
  // Case name -> its exact failure message; the cases not named must pass.
  std::map<std::string, std::string> failures;
};

TEST_F(SuiteE2E, EachBrokenRuleFailsItsCaseWithTheExactMessage) {
  const std::string envelope =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>pick</vtl-live-auto-pick>"}})";
  const std::string spaced =
      R"({"hookSpecificOutput":{"hookEventName": "SessionStart","x":"<vtl-live-auto-pick>"}})";
  const std::string bare =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","x":"vtl-live-auto-pick"}})";
  const std::string tagged = "first\r\n<vtl-live-auto-pick>\0x\n"s;
  const FakeScript loud = FakeScript()
                              .out(R"({"hookSpecificOutput":{"hookEventName":"SessionStart"}})"
                                   "\n")
                              .err("vtl-live-auto-pick skipped\n")
                              .exit(3);
  const std::vector<BrokenRule> rules = {
      {"good", {}, {}},
      {"fail-exit",
       {.startup = FakeScript().out(envelope + "\n").err("boom\n").exit(1)},
       {{kStartup,
         "yurn plugin-session-start exited non-zero: status=exit status: 1 stderr=boom\n"}}},
      {"no-envelope",
       {.startup = FakeScript().out("plain\n").err("diag\r\n")},
       {{kStartup,
         "expected stdout to contain a hookSpecificOutput line with <vtl-live-auto-pick>; got "
         "stdout:\nplain\n\nstderr:\ndiag\r\n"}}},
      {"spaced-name",
       {.startup = FakeScript().out(spaced + "\n")},
       {{kStartup, "envelope must carry SessionStart hookEventName; got: " + spaced}}},
      {"bare-tag",
       {.startup = FakeScript().out(bare + "\r\n")},
       {{kStartup, "envelope must contain <vtl-live-auto-pick> tag; got: " + bare}}},
      {"tag",
       kLeakyTool,
       {{kOrlume,
         "orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:\n" + tagged},
        {kHandoff,
         "YURN_HANDOFF_CHILD=1 must reject <vtl-live-auto-pick> emission; got stdout:\n" + tagged},
        {kClear,
         "source=clear must NOT emit <vtl-live-auto-pick> (disjointness with reorientation path); "
         "got stdout:\n" +
             tagged}}},
      {"stderr",
       {.orlume = loud, .handoff = loud, .clear = loud},
       {{kOrlume,
         "orlume-wrapper rejection must be SILENT on stderr; got stderr:\nvtl-live-auto-pick "
         "skipped\n"},
        {kHandoff,
         "YURN_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\nvtl-live-auto-pick "
         "skipped\n"},
        {kClear,
         "source=clear path must be SILENT on auto-pick stderr; got stderr:\nvtl-live-auto-pick "
         "skipped\n"}}},
  };
  for (const BrokenRule& rule : rules) {
    SCOPED_TRACE(rule.label);
    const e2e::SuiteRun run = this->run(rule.tool);
    const bool all_pass = rule.failures.empty();
    EXPECT_EQ(run.status.describe(), all_pass ? "exit status: 0" : "exit status: 101")
        << run.out << run.err;
    for (const std::string& name : kAllCases) {
      const auto failure = rule.failures.find(name);
      const bool ok = failure == rule.failures.end();
      EXPECT_NE(run.out.find(verdict_line(name, ok)), std::string::npos) << run.out;
      if (!ok) {
        EXPECT_NE(run.out.find("---- " + name + " ----\n" + failure->second + "\n"),
                  std::string::npos)
            << name << "\n"
            << run.out;
      }
    }
    const std::size_t failed = rule.failures.size();
    EXPECT_NE(run.out.find("test result: " + std::string(all_pass ? "ok" : "FAILED") + ". " +
                           std::to_string(4 - failed) + " passed; " + std::to_string(failed) +
                           " failed; 0 ignored; 0 filtered out; "),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(leftovers().empty()) << "a home was left behind";
  }
}

TEST_F(SuiteE2E, OneThreadOrManyGiveTheSameVerdicts) {
  for (const char* threads : {"--test-threads=1", "--test-threads=8"}) {
    const e2e::SuiteRun run = this->run(kLeakyTool, {threads});
    EXPECT_EQ(run.status.describe(), "exit status: 101") << threads;
    EXPECT_NE(run.out.find(verdict_line(kStartup, true)), std::string::npos) << threads;
    for (const std::string& name : {kClear, kOrlume, kHandoff}) {
      EXPECT_NE(run.out.find(verdict_line(name, false)), std::string::npos) << threads;
    }
  }
}

TEST_F(SuiteE2E, ManyThreadsStillRunOneScenarioAtATime) {
  // Every case's tool looks at the temporary folder while it runs; without the scenario lock
  // the homes of cases started together would meet there.
  const e2e::SuiteRun run =
      this->run({.each = FakeScript().lone_home(200ms)}, {"--test-threads", "8", "--repeat", "2"});
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  EXPECT_EQ(run.out.find("homes in the temporary folder"), std::string::npos) << run.out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SuiteE2E, SuitesRunningSideBySideShareATemporaryFolder) {
  std::vector<std::future<e2e::SuiteRun>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [this] { return run({}); }));
  }
  for (std::future<e2e::SuiteRun>& future : runs) {
    const e2e::SuiteRun run = future.get();
    EXPECT_TRUE(run.status.success()) << run.status.describe() << "\n" << run.out;
  }
  EXPECT_TRUE(leftovers().empty());
}

#ifdef _WIN32
// A temporary folder named with a lone surrogate, which Windows allows and UTF-8 cannot hold:
// every case fails saying so, not with a "path not found" for a folder converted into another
// one, and no home is made where that other folder would be.
TEST_F(SuiteE2E, ATemporaryFolderWhoseNameIsNotUnicodeFailsEachCaseSayingSo) {
  // Refused before the folder is looked at, so it need not exist (wine cannot make it).
  const std::wstring folder =
      std::filesystem::path(std::u8string(tmp_.begin(), tmp_.end())).wstring() + L"\\t\xD800mp";
  // The suite inherits the test's own environment in UTF-16, where the name stays as it is.
  const std::optional<std::string> saved = platform::get_env("TMP");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", folder.c_str())) << ::GetLastError();
  const e2e::SuiteRun run = e2e::run_suite({}, e2e::fake_env(FakeTool{}, {}));
  if (saved) {
    platform::set_env("TMP", *saved);
  } else {
    platform::remove_env("TMP");
  }
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  for (const std::string& name : kAllCases) {
    EXPECT_NE(run.out.find("---- " + name +
                           " ----\nunexpected error: get temporary directory from TMP=" + tmp_ +
                           "\\t\xEF\xBF\xBDmp: invalid input: the folder's name is not "
                           "valid Unicode (it holds a lone surrogate"),
              std::string::npos)
        << run.out;
  }
  EXPECT_EQ(run.out.find("not found"), std::string::npos) << run.out;
  EXPECT_TRUE(leftovers().empty());
}
#endif

#ifdef _WIN32
// Runs the suite with `args` as UTF-16 words of its command line as given (which may hold what
// UTF-8 cannot), its standard error in `folder`; gives its exit code and standard error.
std::pair<DWORD, std::string> run_suite_wide(const std::wstring& args, const std::string& folder) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  const std::string err_path = platform::join_path(folder, "err.txt");
  const std::wstring wide_err =
      std::filesystem::path(std::u8string(err_path.begin(), err_path.end())).wstring();
  DWORD code = 0xFFFFFFFF;
  {
    const platform::windows::UniqueHandle err(::CreateFileW(
        wide_err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr));
    const platform::windows::UniqueHandle none(
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!err.valid() || !none.valid()) {
      ADD_FAILURE() << "CreateFileW failed: " << ::GetLastError();
      return {code, {}};
    }
    const std::string suite = APICK_SUITE_EXE;
    std::wstring line = L"\"" +
                        std::filesystem::path(std::u8string(suite.begin(), suite.end())).wstring() +
                        L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = none.get();
    startup.hStdOutput = none.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
      ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
      return {code, {}};
    }
    const platform::windows::UniqueHandle thread(process.hThread);
    const platform::windows::UniqueHandle child(process.hProcess);
    // It refuses at once; a wait this long means it ran on, and is said rather than waited on.
    if (::WaitForSingleObject(child.get(), 120'000) != WAIT_OBJECT_0) {
      ::TerminateProcess(child.get(), 1);
      ADD_FAILURE() << "the suite did not exit within 120 s";
      return {code, {}};
    }
    EXPECT_TRUE(::GetExitCodeProcess(child.get(), &code)) << ::GetLastError();
  }
  return {code, platform::read_file(err_path)};
}

// An argument holding a lone surrogate, which Windows allows and UTF-8 cannot hold, is refused
// as an invalid command line: with U+FFFD in its place, the JUnit report would go to another
// file and a filter would select other cases, without a word.
TEST_F(SuiteE2E, AnArgumentThatIsNotUnicodeIsAnInvalidCommandLine) {
  const std::wstring folder =
      std::filesystem::path(std::u8string(tmp_.begin(), tmp_.end())).wstring();
  struct Row {
    std::wstring args;
    std::string argument;
  };
  const Row rows[] = {
      {L"--list --junit \"" + folder + L"\\j\xD800.xml\"",
       "argument 3 (" + tmp_ + "\\j\xEF\xBF\xBD.xml"},
      {L"--list start\xD800", "argument 2 (start\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    const auto [code, err] = run_suite_wide(row.args, dir_.path());
    EXPECT_EQ(code, 101u) << err;
    EXPECT_EQ(err.rfind("error: read the command line: invalid input: " + row.argument, 0), 0u)
        << err;
    EXPECT_NE(
        err.find("is not valid Unicode: it holds a lone surrogate, so it cannot be taken as it "
                 "is (os error 1113)\nrun with --help for usage\n"),
        std::string::npos)
        << err;
  }
  EXPECT_TRUE(leftovers().empty());
}

// A JUnit file that cannot be opened is said with the system's own error, its Win32 code as in
// every other message on Windows, not the C runtime's errno in its place.
TEST_F(SuiteE2E, AJunitFileThatCannotBeOpenedIsSaidWithTheWindowsError) {
  const struct {
    std::string report;
    std::string error;
  } rows[] = {
      {platform::join_path(tmp_, "missing\\report.xml"), "(os error 3)"},  // ERROR_PATH_NOT_FOUND
      {tmp_, "(os error 5)"},                                              // ERROR_ACCESS_DENIED
  };
  for (const auto& row : rows) {
    const e2e::SuiteRun run = e2e::run_suite({"--junit", row.report});
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_EQ(run.out, "") << "nothing runs";
    EXPECT_EQ(run.err.rfind("error: open the JUnit report " + row.report + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
  }
}
#endif

TEST_F(SuiteE2E, AToolThatHangsOrCrashesFailsOnlyItsOwnCase) {
  struct Row {
    const char* label;
    FakeTool tool;
    std::vector<std::string> args;
    // The start-up case's exact failure message; the other three cases must pass.
    std::string message;
  };
#ifdef _WIN32
  // Long enough for the other cases' runs, which under wine on a busy machine can take most of a
  // second each (a console host is started for every tool run).
  const std::string limit = "5";
#else
  const std::string limit = "1";
#endif
  const Row rows[] = {
      {"hangs",
       {.startup = FakeScript().out("started\n").hang()},
       {"--hook-timeout", limit},
       "yurn plugin-session-start did not finish within " + limit +
           "s (--hook-timeout); got stdout:\nstarted\n\nstderr:\n"},
#ifdef _WIN32
      // Under wine, only with its debugger disabled (scripts/test-windows does): otherwise it
      // holds the crashed tool until the limit ends it, and the case shows the limit instead.
      {"crashes",
       {.startup = FakeScript().crash()},
       {"--hook-timeout", "60"},
       "yurn plugin-session-start exited non-zero: status=exit status: 3221225477 (0xC0000005, "
       "STATUS_ACCESS_VIOLATION) stderr="},
#else
      {"crashes",
       {.startup = FakeScript().crash()},
       {},
       "yurn plugin-session-start exited non-zero: status=signal: 11 (SIGSEGV) stderr="},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const e2e::SuiteRun run = this->run(row.tool, row.args);
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_NE(run.out.find("---- " + kStartup + " ----\n" + row.message + "\n\n"),
              std::string::npos)
        << run.out;
    for (const std::string& name : {kClear, kOrlume, kHandoff}) {
      EXPECT_NE(run.out.find(verdict_line(name, true)), std::string::npos) << run.out;
    }
    EXPECT_NE(run.out.find("test result: FAILED. 3 passed; 1 failed; "), std::string::npos)
        << run.out;
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SuiteE2E, SelectingOneCaseByItsFullNameRunsItAlone) {
  const e2e::SuiteRun run = this->run(kLeakyTool, {"--exact", kStartup});
  EXPECT_TRUE(run.status.success()) << run.out;
  EXPECT_EQ(run.out.rfind("running 1 test\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("test result: ok. 1 passed; 0 failed; 0 ignored; 3 filtered out; "),
            std::string::npos)
      << run.out;
}

TEST_F(SuiteE2E, ListsTheFourNamesInTableOrderWithoutRunningThem) {
  const e2e::SuiteRun run = this->run(kLeakyTool, {"--list"});
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out, kClear + ": test\n" + kStartup + ": test\n" + kOrlume + ": test\n" + kHandoff +
                         ": test\n\n4 tests, 0 benchmarks\n");
}

TEST(SuiteVersion, PrintsTheProjectsNameAndVersion) {
  const e2e::SuiteRun run = e2e::run_suite({"--version"});
  EXPECT_TRUE(run.status.success()) << run.status.describe();
  EXPECT_EQ(run.out, APICK_VERSION_TEXT "\n");
}

TEST_F(SuiteE2E, AnInvalidCommandLineExits101BeforeAnyCaseRuns) {
  const e2e::SuiteRun run = this->run({}, {"--test-threads", "zero"});
  EXPECT_EQ(run.status.describe(), "exit status: 101");
  EXPECT_EQ(run.out.find("running"), std::string::npos) << run.out;
  EXPECT_EQ(
      run.err,
      "error: invalid value for --test-threads: 'zero' (expected a whole number from 1 to 1024)\n"
      "run with --help for usage\n");
}

TEST_F(SuiteE2E, FindsTheToolBesideItselfOrSaysHowToNameIt) {
  // A copy of the suite in a folder of its own, first without a yurn beside it, then with one.
  const std::string folder = platform::join_path(dir_.path(), "bin");
  platform::create_directory(folder);
  const std::string suite =
      e2e::write_executable(platform::join_path(folder, "auto_pick_integration" + e2e::kExeSuffix),
                            platform::read_file(APICK_SUITE_EXE));
  std::vector<platform::EnvChange> env = FakeTool{}.env();
  env.insert(env.end(), {{"BUILD_EXE_yurn", std::nullopt},
                         {"BUILD_TARGET_RUNNER", std::nullopt},
                         {e2e::kTempFolderVar, tmp_}});
  e2e::SuiteRun run = e2e::run_program(suite, {}, env);
  EXPECT_EQ(run.status.describe(), "exit status: 101");
  for (const std::string& name : kAllCases) {
    EXPECT_NE(run.out.find("---- " + name +
                           " ----\nno executable named yurn: set BUILD_EXE_yurn "
                           "or build yurn next to the suite\n"),
              std::string::npos)
        << run.out;
  }
  e2e::write_executable(platform::join_path(folder, "yurn" + e2e::kExeSuffix),
                        platform::read_file(e2e::kFakeYurn));
  run = e2e::run_program(suite, {}, env);
  EXPECT_TRUE(run.status.success()) << run.out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SuiteE2E, AToolPathThatIsNoFileSaysTheToolMustBeBuilt) {
  const e2e::SuiteRun run = e2e::run_suite(
      {"--exact", kStartup}, {{"BUILD_EXE_yurn", dir_.path()}, {e2e::kTempFolderVar, tmp_}});
  EXPECT_EQ(run.status.describe(), "exit status: 101");
  EXPECT_NE(run.out.find("---- " + kStartup +
                         " ----\nyurn binary must be built: look up built "
                         "executable " +
                         dir_.path() + ": invalid input: is a directory, not a regular file\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SuiteE2E, AToolThatCannotBeLookedUpSaysTheToolMustBeBuilt) {
  struct Case {
    const char* description;
    std::string program;
    std::vector<platform::EnvChange> env;
    std::string message;
  };
  std::vector<Case> cases = {
      {"an empty BUILD_EXE_yurn names nothing and does not fall back",
       APICK_SUITE_EXE,
       {{"BUILD_EXE_yurn", ""}},
       "yurn binary must be built: read build variable BUILD_EXE_yurn: invalid input: is set but "
       "empty; give the executable's path, or unset it to use the one beside the suite\n"},
  };
#ifndef _WIN32
  // A copy of the suite whose sibling `yurn` is a link to itself: inspecting it fails with
  // ELOOP, which must read as a tool that is not built, not as a bare platform error.
  const std::string folder = dir_.path() + "/loop";
  platform::create_directory(folder);
  const std::string suite = e2e::write_executable(folder + "/auto_pick_integration",
                                                  platform::read_file(APICK_SUITE_EXE));
  ASSERT_EQ(::symlink("yurn", (folder + "/yurn").c_str()), 0) << std::strerror(errno);
  cases.push_back({"a link loop beside the suite",
                   suite,
                   {{"BUILD_EXE_yurn", std::nullopt}},
                   "yurn binary must be built: inspect file " + folder + "/yurn: other error: "});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<platform::EnvChange> env = c.env;
    env.push_back({"BUILD_TARGET_RUNNER", std::nullopt});
    env.push_back({e2e::kTempFolderVar, tmp_});
    const e2e::SuiteRun run = e2e::run_program(c.program, {"--exact", kStartup}, env);
    EXPECT_EQ(run.status.describe(), "exit status: 101");
    EXPECT_NE(run.out.find("---- " + kStartup + " ----\n" + c.message), std::string::npos)
        << run.out;
    EXPECT_TRUE(leftovers().empty());
  }
}

#ifndef _WIN32
// What only a POSIX system has: signal dispositions handed down through exec, launchers found
// on PATH as a shell finds them, and scripts started through their "#!" line.

TEST_F(SuiteE2E, AnIgnoredChildSignalHandedDownByTheParentChangesNothing) {
  // A parent that ignores SIGCHLD hands that down through exec; the kernel would then reap each
  // tool by itself, and the suite could neither wait for it nor signal its group safely.
  const std::string code =
      "import os, signal, sys\n"
      "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  const e2e::SuiteRun run =
      e2e::run_program("/usr/bin/env", {"python3", "-c", code, APICK_SUITE_EXE},
                       {{"BUILD_EXE_yurn", APICK_YURN_EXE},
                        {"BUILD_TARGET_RUNNER", std::nullopt},
                        {"TMPDIR", tmp_}});
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  EXPECT_NE(run.out.find("test result: ok. 4 passed; 0 failed;"), std::string::npos) << run.out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SuiteE2E, ALauncherIsFoundOnPathAsAShellWouldFindIt) {
  // Logs its arguments and starts the rest of its command line.
  const std::string bin = dir_.path() + "/bin";
  platform::create_directory(bin);
  const std::string log = dir_.path() + "/launched";
  const std::string launcher = e2e::write_executable(
      bin + "/apick-launch",
      "#!/bin/sh\necho \"$*\" >> " + platform::shell_quote(log) + "\nshift\nexec \"$@\"\n");
  // Exec refuses an empty file: the message blames the launcher, not the tool.
  const std::string empty_launcher = e2e::write_executable(bin + "/apick-empty-launch", "");
  const std::string path = bin + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
  struct Row {
    std::string runner;
    // The start-up case's failure message; empty when all four cases must pass.
    std::string failure;
  };
  // The launcher's words are split on spaces, so its path can be a word only where it has none.
  const bool path_is_one_word = launcher.find(' ') == std::string::npos;
  std::vector<Row> rows = {
      {"env", ""},
      {"apick-launch --flag", ""},
      // A word with a slash is a path already, which PATH does not complete.
      {"bin/apick-launch --flag",
       "failed to run yurn plugin-session-start: start bin/apick-launch: not found: No such file "
       "or directory (os error 2)"},
      {"apick-no-such-launcher -x",
       "failed to run yurn plugin-session-start: find program apick-no-such-launcher: not found: "
       "no executable file of that name in PATH=" +
           path},
      {"apick-empty-launch",
       "failed to run yurn plugin-session-start: start " + empty_launcher +
           ": other error: Exec format error; the launcher that BUILD_TARGET_RUNNER names cannot "
           "be started: the file is empty, not a program (os error 8)"},
  };
  if (path_is_one_word) {
    rows.push_back({launcher + " --flag", ""});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runner);
    const e2e::SuiteRun run = e2e::run_suite(
        {},
        e2e::fake_env({}, {{"TMPDIR", tmp_}, {"PATH", path}, {"BUILD_TARGET_RUNNER", row.runner}}));
    if (row.failure.empty()) {
      EXPECT_TRUE(run.status.success()) << run.out << run.err;
    } else {
      EXPECT_EQ(run.status.describe(), "exit status: 101");
      EXPECT_NE(run.out.find("---- " + kStartup + " ----\n" + row.failure + "\n"),
                std::string::npos)
          << run.out;
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // The launcher named by its bare name or by its path ran the tool, as given, for each case.
  const std::string line = "--flag " + e2e::kFakeYurn + " plugin-session-start\n";
  std::string expected;
  for (int i = 0; i < (path_is_one_word ? 8 : 4); ++i) {
    expected += line;
  }
  EXPECT_EQ(platform::read_file(log), expected);
  if (!path_is_one_word) {
    GTEST_SKIP() << "the launcher named by its path was not tried: " << launcher
                 << " holds a space, which splits BUILD_TARGET_RUNNER's words (set TMPDIR to a "
                    "folder without one to run it)";
  }
}

// A tool that exec refuses says why in terms of the file, and suggests no launcher: a launcher
// would not help, and the rerun line (through env, which falls back to /bin/sh) would hide it.
TEST_F(SuiteE2E, AToolThatExecRefusesSaysWhatTheFileIs) {
  const struct {
    const char* label;
    const char* content;
    const char* reason;
  } rows[] = {
      // As saved with Windows line ends: the interpreter's name ends in a carriage return.
      {"crlf-yurn", "#!/bin/sh\r\necho hi\r\n",
       ": not found: its interpreter \"/bin/sh\\r\" (named on its \"#!\" line) was not found "
       "(os error 2)"},
      {"plain-script-yurn", "echo hi\n",
       ": other error: Exec format error; the file has no \"#!\" line naming its interpreter (a "
       "shell would run it with /bin/sh, but the suite starts programs, not shell scripts); make "
       "its first line \"#!/bin/sh\", or point the suite at the built program instead (os error "
       "8)"},
      {"empty-yurn", "",
       ": other error: Exec format error; the file is empty, not a program (os error 8)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string tool = e2e::write_executable(dir_.path() + "/" + row.label, row.content);
    const e2e::SuiteRun run = e2e::run_suite(
        {"--exact", kStartup},
        {{"BUILD_EXE_yurn", tool}, {"TMPDIR", tmp_}, {"BUILD_TARGET_RUNNER", std::nullopt}});
    EXPECT_EQ(run.status.describe(), "exit status: 101");
    EXPECT_NE(
        run.out.find("---- " + kStartup + " ----\nfailed to run yurn plugin-session-start: start " +
                     tool + row.reason + "\n"),
        std::string::npos)
        << run.out;
    EXPECT_TRUE(leftovers().empty());
  }
}
#endif

#ifdef _WIN32
// A tool that hands its answer to a console program it starts without handing it any handles
// (a common shim, or a batch file under cmd.exe) is judged by that answer, whether the suite
// itself runs with a console or without one.
TEST_F(SuiteE2E, AConsoleChildOfTheToolIsHeardWithOrWithoutAConsole) {
  const std::string envelope =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>pick</vtl-live-auto-pick>"}})"
      "\n";
  const std::string tagged = "<vtl-live-auto-pick>\n";
  // The start-up answer comes from the child alone; so does the clear case's tag.
  const FakeTool shim = {.startup = FakeScript().console_child(envelope),
                         .clear = FakeScript().console_child(tagged)};
  for (const char* how : {"--start-detached", "--start-in-console"}) {
    SCOPED_TRACE(how);
    const e2e::SuiteRun run = e2e::run_program(
        e2e::kFakeYurn, {how},
        e2e::fake_env(shim, {{e2e::kTempFolderVar, tmp_}, {"APICK_FAKE_START", APICK_SUITE_EXE}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_NE(run.out.find(verdict_line(kStartup, true)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("---- " + kClear +
                           " ----\nsource=clear must NOT emit <vtl-live-auto-pick> (disjointness "
                           "with reorientation path); got stdout:\n" +
                           tagged + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(leftovers().empty());
  }
}
#endif

}  // namespace
