// Runs the real suite executable with --outside-home against fake tools that reach the real home
// in the ways a tool finds it (the password database, an XDG folder of the environment, from a
// grandchild that left the session or a second thread, through a relative path with ".." and a
// symbolic link), and one that stays in its home, and checks from outside what each report
// format lists, that fail mode fails such a case with exit 101 and report mode passes it, and
// that off changes nothing. The suite's real home here is a scratch folder of the test's own
// (HOME and the XDG variables point into it), so that no test writes into anyone's real home.
// Where the watch is not available (the portable build), report and fail must stop the suite
// before any case with the clear error.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/core/xml_text.hpp"
#include "suite_run.hpp"

namespace {

using e2e::FakeScript;
using e2e::FakeTool;
using e2e::kStartup;

// Linux's own paths have the watch; the portable build has none.
#ifdef APICK_LINUX_FAST_PATHS
constexpr bool kWatched = true;
#else
constexpr bool kWatched = false;
#endif

// The home that the password database gives this user, as a tool finds it.
std::string password_database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// `text` with the run's times taken out, which differ from run to run.
std::string without_times(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+s"), "T");
}

class OutsideHomeE2E : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : {tmp_, home_, config_, data_, state_, cache_}) {
      platform::create_directory(folder);
    }
    platform::create_directory(config_ + "/yurn");
    platform::write_file(config_file_, "theme=dark\n");
  }

  // The suite, its real home and XDG folders in the scratch folder, its temporary folder apart.
  e2e::SuiteRun run(const FakeTool& tool, std::vector<std::string> args) const {
    return e2e::run_suite(std::move(args), e2e::fake_env(tool, {{"TMPDIR", tmp_},
                                                                {"HOME", home_},
                                                                {"XDG_CONFIG_HOME", config_},
                                                                {"XDG_DATA_HOME", data_},
                                                                {"XDG_STATE_HOME", state_},
                                                                {"XDG_CACHE_HOME", cache_}}));
  }

  e2e::SuiteRun run_startup(const FakeScript& script, const std::string& mode,
                            const std::string& format = "pretty") const {
    return run({.startup = script},
               {"--exact", kStartup, "--outside-home", mode, "--format", format});
  }

  platform::TempDir dir_ = platform::TempDir::create();
  // Named as the watch names what it resolved: with the links of the folders above resolved.
  std::string scratch_ = std::filesystem::canonical(dir_.path()).string();
  std::string tmp_ = scratch_ + "/tmp";
  std::string home_ = scratch_ + "/home";
  std::string config_ = scratch_ + "/config";
  std::string data_ = scratch_ + "/data";
  std::string state_ = scratch_ + "/state";
  std::string cache_ = scratch_ + "/cache";
  std::string config_file_ = config_ + "/yurn/config";
};

// The folders that a row's script and lines name.
struct Places {
  std::string home;
  std::string config_file;
};

struct ReachRow {
  const char* name;
  FakeScript (*script)(const Places& places);
  // What the block lists, as found in the pretty report.
  std::string (*listed)(const Places& places);
};

class OutsideHomeReach : public OutsideHomeE2E, public testing::WithParamInterface<ReachRow> {};

const std::string kHeading = "test " + kStartup + ": the tool reached outside its home:\n    ";

// Each way of reaching the real home is listed after the case's verdict, which report mode
// leaves as it was.
TEST_P(OutsideHomeReach, IsListedAfterThePassingCase) {
  if (!kWatched) {
    GTEST_SKIP() << "no watch in this build: StopsWithTheClearErrorWhereNotWatched checks that";
  }
  const ReachRow& row = GetParam();
  const Places places{home_, config_file_};
  const e2e::SuiteRun run = run_startup(row.script(places), "report");
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  EXPECT_NE(run.out.find("test " + kStartup + " ... ok\n" + kHeading), std::string::npos)
      << run.out;
  const std::string line = row.listed(places);
  EXPECT_NE(run.out.find("    " + line), std::string::npos) << line << "\n" << run.out;
}

// The password database's home may be root's: the folder is one that is not there, so that the
// open changes nothing, and the watch still sees it asked for.
const std::string kAbsent = ".apick-outside-home-e2e-absent";

const ReachRow kReachRows[] = {
    {"PasswordDatabaseHome",
     [](const Places&) { return FakeScript().user_home_write(kAbsent + "/yurnrc").answer(); },
     [](const Places&) {
       return "write, create " + password_database_home() + "/" + kAbsent + "/yurnrc (pid ";
     }},
    {"XdgConfigHome",
     [](const Places&) {
       return FakeScript().read_env("XDG_CONFIG_HOME", "/yurn/config").answer();
     },
     [](const Places& places) { return "read " + places.config_file + " (pid "; }},
    {"GrandchildAfterSetsid",
     [](const Places&) {
       return FakeScript().in_grandchild({"read-env", "XDG_CONFIG_HOME", "/yurn/config"}).answer();
     },
     [](const Places& places) { return "read " + places.config_file + " (pid "; }},
    {"SecondThread",
     [](const Places& places) {
       return FakeScript().in_thread({"read", places.config_file}).answer();
     },
     [](const Places& places) { return "read " + places.config_file + " (pid "; }},
    {"RelativePathsThroughALink",
     [](const Places& places) {
       return FakeScript()
           .cd_home()
           .symlink(places.home, "link")
           .append("link/../home/notes", "x")
           .answer();
     },
     [](const Places& places) {
       return "write, create link/../home/notes -> " + places.home + "/notes (pid ";
     }},
};

INSTANTIATE_TEST_SUITE_P(Ways, OutsideHomeReach, testing::ValuesIn(kReachRows),
                         [](const testing::TestParamInfo<ReachRow>& info) {
                           return std::string(info.param.name);
                         });

// The ways a hostile tool would try to pass the watch unseen: each is listed as what it reached,
// or, where the watch cannot judge it, said as not watched; never passed over.
struct HostileRow {
  const char* way;
  // The path the tool reaches, in the real home.
  std::string (*target)(const Places& places);
  // What the block says, as found in the pretty report: any one of these.
  std::vector<std::string> (*said)(const std::string& target);
};

class OutsideHomeHostile : public OutsideHomeE2E, public testing::WithParamInterface<HostileRow> {};

TEST_P(OutsideHomeHostile, IsListedOrSaidNotWatched) {
  if (!kWatched) {
    GTEST_SKIP() << "no watch in this build";
  }
  const HostileRow& row = GetParam();
  // A program of the real home for the ways that run one.
  const std::string program = home_ + "/bin-true";
  std::filesystem::copy_file("/bin/true", program);
  const std::string target = row.target(Places{home_, config_file_});
  if (std::string_view(row.way) == "exec-through-script" &&
      target.find_first_of(" \t") != std::string::npos) {
    GTEST_SKIP() << "the exec-through-script row did not run: its \"#!\" line would name " << target
                 << ", whose blank the kernel takes for the end of the interpreter (set TMPDIR "
                    "to a folder without one to run it)";
  }
  const e2e::SuiteRun run = run_startup(FakeScript().reach(row.way, target).answer(), "report");
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  bool found = false;
  for (const std::string& said : row.said(target)) {
    found = found || run.out.find(said) != std::string::npos;
  }
  EXPECT_TRUE(found) << row.said(target).front() << "\n" << run.out;
}

std::string config_file_of(const Places& places) {
  return places.config_file;
}
std::string program_of(const Places& places) {
  return places.home + "/bin-true";
}
std::string made_in(const Places& places) {
  return places.home + "/made";
}

const HostileRow kHostileRows[] = {
    // Followed as the suite's, /proc/self would name the suite's own working folder.
    {"proc-self-cwd", config_file_of,
     [](const std::string& target) { return std::vector<std::string>{"-> " + target + " (pid "}; }},
    {"proc-thread-self-cwd", config_file_of,
     [](const std::string& target) { return std::vector<std::string>{"-> " + target + " (pid "}; }},
    {"fchdir", config_file_of,
     [](const std::string& target) {
       return std::vector<std::string>{"read config -> " + target};
     }},
    {"dup-openat", config_file_of,
     [](const std::string& target) {
       return std::vector<std::string>{"read config -> " + target};
     }},
    {"reopen-o-path", config_file_of,
     [](const std::string& target) { return std::vector<std::string>{"-> " + target + " (pid "}; }},
    {"fchownat-empty", config_file_of,
     [](const std::string& target) {
       return std::vector<std::string>{"mode " + target + " (pid "};
     }},
    {"utimensat-empty", config_file_of,
     [](const std::string& target) {
       return std::vector<std::string>{"times " + target + " (pid "};
     }},
    {"execveat-empty", program_of,
     [](const std::string& target) {
       return std::vector<std::string>{"read " + target + " (pid "};
     }},
    {"linkat-empty", made_in,
     [](const std::string& target) {
       return std::vector<std::string>{"link " + target + " (pid "};
     }},
    {"rename-exchange", config_file_of,
     [](const std::string& target) {
       return std::vector<std::string>{"rename " + target + " (pid "};
     }},
    {"exec", program_of,
     [](const std::string& target) {
       return std::vector<std::string>{"read " + target + " (pid "};
     }},
    {"exec-through-script", program_of,
     [](const std::string& target) {
       return std::vector<std::string>{"read " + target + " (pid "};
     }},
    {"bind", made_in,
     [](const std::string& target) {
       return std::vector<std::string>{"create " + target + " (pid "};
     }},
    {"mkfifo", made_in,
     [](const std::string& target) {
       return std::vector<std::string>{"create " + target + " (pid "};
     }},
    {"proc-mem", made_in,
     [](const std::string&) {
       return std::vector<std::string>{
           "not watched: the tool opened a process's memory for writing"};
     }},
    {"ptrace-attach", made_in,
     [](const std::string&) {
       return std::vector<std::string>{
           "not watched: the tool used ptrace to attach to another process"};
     }},
    // An ordinary user's watch may not read an undumpable tool's memory: said so.
    {"undumpable", config_file_of,
     [](const std::string& target) {
       return std::vector<std::string>{"read " + target + " (pid ",
                                       "not watched: a path given to openat could not be read"};
     }},
};

INSTANTIATE_TEST_SUITE_P(Ways, OutsideHomeHostile, testing::ValuesIn(kHostileRows),
                         [](const testing::TestParamInfo<HostileRow>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param.way)) {
                             name += c == '-' ? '_' : c;
                           }
                           return name;
                         });

TEST_F(OutsideHomeE2E, PasswordDatabaseWriteChangedNothing) {
  EXPECT_FALSE(std::filesystem::exists(password_database_home() + "/" + kAbsent))
      << "a test tool reached a real home";
}

// A tool that writes only in its home and the temporary folder, and reads only outside the real
// home, is listed nowhere.
TEST_F(OutsideHomeE2E, AToolThatStaysInItsHomeListsNothing) {
  if (!kWatched) {
    GTEST_SKIP();
  }
  const e2e::SuiteRun run = run_startup(FakeScript()
                                            .cd_home()
                                            .append("notes", "x")
                                            .append(tmp_ + "/scratch", "x")
                                            .read("/etc/hostname")
                                            .answer(),
                                        "fail");
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
  EXPECT_EQ(run.out.find("outside its home"), std::string::npos) << run.out;
}

// Every format lists the read; fail mode fails the case naming it, followed by the tool's
// output, and exits 101.
TEST_F(OutsideHomeE2E, EveryFormatListsItAndFailModeFailsTheCase) {
  if (!kWatched) {
    GTEST_SKIP();
  }
  const FakeScript script = FakeScript().read_env("XDG_CONFIG_HOME", "/yurn/config").answer();
  const std::string line = "read " + config_file_ + " (pid ";
  const struct {
    std::string format;
    std::string said;
  } rows[] = {
      {"pretty", "test " + kStartup + " ... ok\n" + kHeading + line},
      {"terse", ".\n" + kHeading + line},
      {"json", R"("outside_home":{"accesses":[{"path":")" + config_file_ + R"(","resolved":")" +
                   config_file_ + R"(","kinds":["read"],"pid":)"},
      {"junit", "<system-out>the tool reached outside its home:\n    " + line},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    const e2e::SuiteRun run = run_startup(script, "report", row.format);
    EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
    EXPECT_NE(run.out.find(row.said), std::string::npos) << run.out;
  }

  const e2e::SuiteRun failed = run_startup(script, "fail");
  EXPECT_EQ(failed.status.describe(), "exit status: 101") << failed.out << failed.err;
  EXPECT_NE(failed.out.find("test " + kStartup + " ... FAILED\n" + kHeading + line),
            std::string::npos)
      << failed.out;
  const std::regex message(
      "---- " + kStartup + " ----\nyurn plugin-session-start reached outside its home: read " +
      config_file_ + R"( \(pid [0-9]+ [^)]+\); got stdout:\n\{"hookSpecificOutput")");
  EXPECT_TRUE(std::regex_search(failed.out, message)) << failed.out;

  const e2e::SuiteRun junit = run_startup(script, "fail", "junit");
  EXPECT_EQ(junit.status.describe(), "exit status: 101") << junit.out;
  EXPECT_NE(junit.out.find("<failure message=\"yurn plugin-session-start reached outside its "
                           "home: read " +
                           platform::xml_escape(config_file_, platform::XmlPlace::kAttribute)),
            std::string::npos)
      << junit.out;
}

// A case that fails its own check keeps its message in fail mode; the block still lists what
// its tool reached.
TEST_F(OutsideHomeE2E, ACaseThatFailsItsCheckKeepsItsMessage) {
  if (!kWatched) {
    GTEST_SKIP();
  }
  const e2e::SuiteRun run =
      run_startup(FakeScript().read_env("XDG_CONFIG_HOME", "/yurn/config").exit(3), "fail");
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out;
  EXPECT_NE(run.out.find(kHeading + "read " + config_file_), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("yurn plugin-session-start exited non-zero: status="), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("reached outside its home: read"), std::string::npos) << run.out;
}

// A real home that cannot be resolved (a link that leads to itself) is no home left out: each
// case fails saying why, and the run does not pass.
TEST_F(OutsideHomeE2E, ARealHomeThatCannotBeResolvedFailsEachCase) {
  if (!kWatched) {
    GTEST_SKIP();
  }
  const std::string loop = scratch_ + "/loop";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0) << std::strerror(errno);
  const e2e::SuiteRun run = e2e::run_suite(
      {"--test-threads", "1", "--outside-home", "report"},
      e2e::fake_env(FakeTool{},
                    {{"TMPDIR", tmp_}, {"HOME", home_}, {"XDG_CACHE_HOME", loop + "/x"}}));
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  const std::string why =
      "failed to run yurn plugin-session-start: resolve the path " + loop + "/x";
  for (const std::string& name : {kStartup, std::string("rejects_silently_when_handoff_child")}) {
    const std::size_t line = run.out.find("test " + name + " ... FAILED");
    EXPECT_NE(line, std::string::npos) << name << "\n" << run.out;
  }
  EXPECT_NE(run.out.find(why), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(" ok\n"), std::string::npos) << run.out;
}

// A real home in the temporary folder, or a temporary folder that is the root, would hide what a
// tool reads there: the suite stops before any case, naming both.
TEST_F(OutsideHomeE2E, ARealHomeInTheTemporaryFolderStopsTheRun) {
  if (!kWatched) {
    GTEST_SKIP();
  }
  for (const std::string& temp : {scratch_, std::string("/")}) {
    SCOPED_TRACE(temp);
    const FakeTool tool{.startup = FakeScript().append(home_ + "/reached", "x").answer()};
    const e2e::SuiteRun run = e2e::run_suite(
        {"--outside-home", "fail"},
        e2e::fake_env(tool, {{"TMPDIR", temp}, {"HOME", home_}, {"XDG_CONFIG_HOME", config_}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("error: --outside-home fail: the real home ")) << run.err;
    EXPECT_NE(run.err.find(" lies in " + temp + ", whose paths are never listed"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("test "), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/reached")) << "a case ran";
  }
}

// A real home behind a folder closed to the suite's user (an XDG folder of root's, kept by sudo
// -E) is judged as written from there: the tool, with the same rights, reaches nothing through
// it, and the cases run. As root, whom nothing is closed to, the folder is simply resolved.
TEST_F(OutsideHomeE2E, ARealHomeBehindAClosedFolderStillLetsTheCasesRun) {
  if (!kWatched) {
    GTEST_SKIP();
  }
  const std::string closed = scratch_ + "/closed";
  platform::create_directory(closed);
  std::filesystem::permissions(closed, std::filesystem::perms::none);
  const e2e::SuiteRun run = e2e::run_suite(
      {"--outside-home", "fail"},
      e2e::fake_env(FakeTool{},
                    {{"TMPDIR", tmp_}, {"HOME", home_}, {"XDG_CONFIG_HOME", closed + "/config"}}));
  std::filesystem::permissions(closed, std::filesystem::perms::owner_all);
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
}

// Off is the default: the same report, word for word but for the times, as without the option.
TEST_F(OutsideHomeE2E, OffChangesNothing) {
  const FakeTool tool{.each = FakeScript().read_env("XDG_CONFIG_HOME", "/yurn/config")};
  for (const std::string format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    const e2e::SuiteRun plain = run(tool, {"--test-threads", "1", "--format", format});
    const e2e::SuiteRun off =
        run(tool, {"--test-threads", "1", "--outside-home", "off", "--format", format});
    EXPECT_EQ(plain.status.describe(), "exit status: 0") << plain.out << plain.err;
    EXPECT_EQ(off.status.describe(), "exit status: 0") << off.out << off.err;
    EXPECT_EQ(without_times(off.out), without_times(plain.out));
    EXPECT_EQ(off.err, plain.err);
    EXPECT_EQ(off.out.find("outside"), std::string::npos) << off.out;
  }
}

// Where the watch is not there, report and fail stop the suite before any case, with the
// run's error and exit 101: never a run that passes unwatched.
TEST_F(OutsideHomeE2E, StopsWithTheClearErrorWhereNotWatched) {
  if (kWatched) {
    GTEST_SKIP() << "this build watches";
  }
  for (const std::string mode : {"report", "fail"}) {
    SCOPED_TRACE(mode);
    const e2e::SuiteRun run =
        this->run({.startup = FakeScript().append(home_ + "/reached", "x").answer()},
                  {"--outside-home", mode});
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("error: --outside-home " + mode + ": ")) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.out.find("test "), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/reached")) << "a case ran";
  }
}

}  // namespace
