// The JUnit report is for CI systems, which read it with a real XML parser: the report must
// parse, and a failure's text must come back as the message, with what XML 1.0 cannot hold
// written as docs/reports.md says.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tool.hpp"
#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "suite_run.hpp"

namespace {

using namespace std::string_literals;

using e2e::kClear;
using e2e::kHandoff;
using e2e::kOrlume;
using e2e::kStartup;

constexpr const char* kPython = "/usr/bin/python3";

// Emits the tag for the wrapper agent among bytes XML cannot carry as they are: NUL, CR, ESC,
// a lone continuation byte and a truncated sequence, and markup characters.
const e2e::FakeTool kHostileTool = {
    .orlume = e2e::FakeScript().out(
        "nul\0 cr\r esc\033[31m bad\377 cut\303( <vtl-live-auto-pick> & \"q\" ]]>\n"s)};

// Parses the report with Python's expat-based ElementTree and writes, per test case, what a
// CI system would read: the failure's message attribute, its text and the system-out, each
// to a file named after the case (absent when the element is).
constexpr const char* kReader = R"PY(
import os, sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
out = sys.argv[2]
assert root.tag == "testsuites", root.tag
suites = root.findall("testsuite")
assert len(suites) == 1, len(suites)
with open(os.path.join(out, "counts"), "w") as f:
    f.write(" ".join(suites[0].get(k) for k in ("tests", "failures", "errors", "skipped")))
for case in suites[0].findall("testcase"):
    name = case.get("name")
    float(case.get("time"))
    failure = case.find("failure")
    parts = {}
    if failure is not None:
        parts["message"] = failure.get("message")
        parts["text"] = failure.text or ""
    if case.find("system-out") is not None:
        parts["system-out"] = case.find("system-out").text or ""
    for part, text in parts.items():
        with open(os.path.join(out, name + "." + part), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    with open(os.path.join(out, name + ".seen"), "w") as f:
        f.write("")
)PY";

TEST(JunitReport, ParsesWithARealXmlParserAndCarriesEachFailure) {
  ASSERT_EQ(platform::file_kind(kPython), platform::FileKind::kRegular)
      << kPython << " is needed to read the report with a real XML parser (scripts/install-deps)";
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const e2e::SuiteRun run =
      e2e::run_suite({"--format", "junit"}, e2e::fake_env(kHostileTool, {{"TMPDIR", tmp}}));
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  platform::write_file(dir.path() + "/report.xml", run.out);
  const std::string parsed = dir.path() + "/parsed";
  platform::create_directory(parsed);
  const e2e::SuiteRun reader =
      e2e::run_program(kPython, {"-c", kReader, dir.path() + "/report.xml", parsed});
  ASSERT_TRUE(reader.status.success()) << reader.err << "\nreport:\n" << run.out;

  EXPECT_EQ(platform::read_file(parsed + "/counts"), "4 1 0 0");
  for (const std::string& name : {kClear, kStartup, kOrlume, kHandoff}) {
    EXPECT_EQ(platform::file_kind(parsed + "/" + name + ".seen"), platform::FileKind::kRegular)
        << name << " has no testcase";
  }
  // NUL and ESC as visible escapes, CR kept, each ill-formed sequence as U+FFFD.
  const std::string expected =
      "orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:\n"
      "nul\\u0000 cr\r esc\\u001B[31m bad\xef\xbf\xbd cut\xef\xbf\xbd( <vtl-live-auto-pick> & "
      "\"q\" ]]>\n";
  EXPECT_EQ(platform::read_file(parsed + "/" + kOrlume + ".text"), expected);
  EXPECT_EQ(platform::read_file(parsed + "/" + kOrlume + ".message"),
            "orlume-wrapper session must NOT emit <vtl-live-auto-pick>; got stdout:");
  const std::string system_out = platform::read_file(parsed + "/" + kOrlume + ".system-out");
  EXPECT_EQ(system_out.rfind("rerun by hand: home=\"$(mktemp -d)\" && cd '", 0), 0u) << system_out;
  EXPECT_EQ(platform::file_kind(parsed + "/" + kStartup + ".text"), platform::FileKind::kMissing);
}

// Checks the rules of Jenkins' junit-10.xsd that the report could break, and prints each
// testsuite's name and its testcases' names in document order. The rules, as that schema states
// them: <testsuites> takes only name, time, tests, failures, disabled and errors, and holds only
// <testsuite>; <testsuite> must have name and tests, takes failures, errors, disabled, skipped,
// time, timestamp, hostname, id, package, file, log, url and version, and holds properties,
// testcase, system-out and system-err; <testcase> must have name, takes assertions, time,
// classname, status, class, file and line, and holds skipped, error, failure, system-out and
// system-err; the counts are integers and time a decimal.
constexpr const char* kSchemaReader = R"PY(
import sys
import xml.etree.ElementTree as ET
def check(element, allowed, required, children):
    extra = set(element.attrib) - allowed
    assert not extra, (element.tag, extra)
    missing = required - set(element.attrib)
    assert not missing, (element.tag, missing)
    for key in ("tests", "failures", "errors", "skipped", "disabled"):
        if key in element.attrib:
            int(element.get(key))
    if "time" in element.attrib:
        float(element.get("time"))
    for child in element:
        assert child.tag in children, (element.tag, child.tag)
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
check(root, {"name", "time", "tests", "failures", "disabled", "errors"}, set(), {"testsuite"})
for suite in root:
    check(suite, {"name", "tests", "failures", "errors", "disabled", "skipped", "time",
                  "timestamp", "hostname", "id", "package", "file", "log", "url", "version"},
          {"name", "tests"}, {"properties", "testcase", "system-out", "system-err"})
    print("suite", suite.get("name"), suite.get("tests"), suite.get("failures"))
    for case in suite.findall("testcase"):
        check(case, {"name", "assertions", "time", "classname", "status", "class", "file",
                     "line"}, {"name"}, {"skipped", "error", "failure", "system-out",
                                         "system-err"})
        print("case", case.get("name"), "failed" if case.find("failure") is not None else "ok")
)PY";

// --junit writes the JUnit report to a file while the console gets the format asked for; its
// testcases come in the case table's order however the threads ended them, and the document
// keeps to junit-10.xsd.
TEST(JunitReport, FileBesideTheConsoleReportKeepsTableOrderAndTheSchema) {
  ASSERT_EQ(platform::file_kind(kPython), platform::FileKind::kRegular) << kPython;
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string report = dir.path() + "/report.xml";
  using namespace std::chrono_literals;
  // The first cases in the table end last.
  const e2e::FakeTool tool = {.startup = e2e::FakeScript().sleep(300ms).out("bad\n"),
                              .clear = e2e::FakeScript().sleep(600ms).answer()};
  const auto env = e2e::fake_env(tool, {{"TMPDIR", tmp}});
  const e2e::SuiteRun listing = e2e::run_suite({"--list"}, env);
  ASSERT_TRUE(listing.status.success()) << listing.err;
  const e2e::SuiteRun run =
      e2e::run_suite({"-q", "--junit", report, "--test-threads", "4", "--repeat", "2"}, env);
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  EXPECT_EQ(run.out.find("<testsuites"), std::string::npos) << "the console stays terse";
  EXPECT_NE(run.out.find("test result: FAILED. 3 passed; 1 failed;"), std::string::npos) << run.out;
  const e2e::SuiteRun reader = e2e::run_program(kPython, {"-c", kSchemaReader, report});
  ASSERT_TRUE(reader.status.success()) << reader.err << "\nreport:\n"
                                       << platform::read_file(report);

  std::string round;
  std::istringstream names(listing.out);
  for (std::string line; std::getline(names, line) && line.ends_with(": test");) {
    const std::string name = line.substr(0, line.size() - 6);
    round += "case " + name + (name == kStartup ? " failed\n" : " ok\n");
  }
  EXPECT_EQ(reader.out, "suite auto_pick_integration round 1 4 1\n" + round +
                            "suite auto_pick_integration round 2 4 1\n" + round);
  EXPECT_TRUE(e2e::directory_entries(tmp).empty()) << "the report's own files are gone";
}

TEST(JunitReport, AFileThatCannotBeOpenedFailsAtTheStart) {
  const platform::TempDir dir = platform::TempDir::create();
  const std::string report = dir.path() + "/missing/report.xml";
  const e2e::SuiteRun run = e2e::run_suite({"--junit", report});
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  EXPECT_EQ(run.out, "") << "nothing runs";
  EXPECT_NE(run.err.find("error: open the JUnit report " + report + ": "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

#ifdef __linux__
// A JUnit file that cannot take the report fails the run with its path and the system's error,
// while the console report is whole.
TEST(JunitReport, AFileThatCannotBeWrittenFailsTheRunAndSaysWhere) {
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const e2e::SuiteRun run =
      e2e::run_suite({"--junit", "/dev/full"}, e2e::fake_env({}, {{"TMPDIR", tmp}}));
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
  EXPECT_NE(run.out.find("test result: ok. 4 passed;"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("error: writing the JUnit report /dev/full failed: No space left on "
                         "device"),
            std::string::npos)
      << run.err;
}

// Reads a report as CI does and checks that it does not contradict itself: each count heading
// the document and each testsuite matches the elements inside. Prints each "case runner"
// error's message.
constexpr const char* kConsistencyReader = R"PY(
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
def tally(cases):
    cases = list(cases)
    return (len(cases), sum(c.find("failure") is not None for c in cases),
            sum(c.find("error") is not None for c in cases))
def heading(element):
    return tuple(int(element.get(k)) for k in ("tests", "failures", "errors"))
every = []
for suite in root.findall("testsuite"):
    cases = suite.findall("testcase")
    assert heading(suite) == tally(cases), (suite.get("name"), heading(suite), tally(cases))
    every += cases
assert heading(root) == tally(every), (heading(root), tally(every))
for case in every:
    if case.get("name") == "case runner":
        print(case.find("error").get("message"))
)PY";

// A temporary file of the JUnit report's own that outgrows the file size limit (here with the
// failure messages it keeps) cannot lose the cases while the counts stay: the document says,
// as an error of the runner, why the cases are not in it.
TEST(JunitReport, ATemporaryFileThatFailsLeavesADocumentThatSaysSo) {
  ASSERT_EQ(platform::file_kind(kPython), platform::FileKind::kRegular) << kPython;
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string report = dir.path() + "/report.xml";
  const e2e::FakeTool large_failure = {.each = e2e::FakeScript().fill_err(200'000, "x"),
                                       .startup = e2e::FakeScript().exit(0)};
  const e2e::SuiteRun run = e2e::run_program(
      "/bin/sh",
      {"-c", "ulimit -f 100 && exec \"$0\" -q --test-threads 2 --junit \"$1\" > /dev/null",
       APICK_SUITE_EXE, report},
      e2e::fake_env(large_failure, {{"TMPDIR", tmp}, {"BUILD_TARGET_RUNNER", std::nullopt}}));
  EXPECT_EQ(run.status.describe(), "exit status: 101") << run.err;
  EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
  const e2e::SuiteRun reader = e2e::run_program(kPython, {"-c", kConsistencyReader, report});
  ASSERT_TRUE(reader.status.success()) << reader.err << "\nreport:\n"
                                       << platform::read_file(report);
  EXPECT_NE(reader.out.find("writing its temporary file failed: File too large"), std::string::npos)
      << reader.out;
  EXPECT_TRUE(e2e::directory_entries(tmp).empty()) << "the report's own files are gone";
}
#endif

// A JUnit file that is the console report's own file (the same file however named) would empty
// it or be mixed into it: refused before anything runs, with the path. With standard output
// closed, the report file must not take its place either.
TEST(JunitReport, TheConsoleReportsOwnFileIsRefused) {
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string out = dir.path() + "/out.txt";
  const std::string link = dir.path() + "/link.txt";
  const struct {
    const char* label;
    std::string junit;
    std::string redirection;
  } rows[] = {
      {"truncating", out, "> \"$1\""},
      {"appending", out, ">> \"$1\""},
      {"through a link", link, "> \"$1\""},
      {"/dev/stdout to the pipe", "/dev/stdout", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    platform::write_file(out, "before\n");
    static_cast<void>(platform::remove_tree(link));
    ASSERT_EQ(e2e::run_program("/bin/ln", {"-s", out, link}).status.describe(), "exit status: 0");
    const e2e::SuiteRun run = e2e::run_program(
        "/bin/sh",
        {"-c", "exec \"$0\" --junit \"$2\" " + row.redirection, APICK_SUITE_EXE, out, row.junit},
        e2e::fake_env({}, {{"TMPDIR", tmp}}));
    EXPECT_EQ(run.status.describe(), "exit status: 101") << run.out << run.err;
    EXPECT_EQ(run.err, "error: the JUnit report " + row.junit +
                           " is the file that standard output writes to; the console report "
                           "goes there: name another file\n");
    EXPECT_EQ(run.out, "") << "nothing runs";
  }
  // Beside another file, the console report stays whole.
  const e2e::SuiteRun beside = e2e::run_program("/bin/sh",
                                                {"-c", "exec \"$0\" --junit \"$2\" > \"$1\"",
                                                 APICK_SUITE_EXE, out, dir.path() + "/other.xml"},
                                                e2e::fake_env({}, {{"TMPDIR", tmp}}));
  EXPECT_EQ(beside.status.describe(), "exit status: 0") << beside.err;
  EXPECT_NE(platform::read_file(out).find("test result: ok. 4 passed;"), std::string::npos);

  const std::string closed_report = dir.path() + "/c1.xml";
  const e2e::SuiteRun closed = e2e::run_program(
      "/bin/sh", {"-c", "exec \"$0\" --junit \"$1\" >&-", APICK_SUITE_EXE, closed_report},
      e2e::fake_env({}, {{"TMPDIR", tmp}}));
  EXPECT_EQ(closed.status.describe(), "exit status: 101") << closed.err;
  EXPECT_NE(closed.err.find("standard output was closed"), std::string::npos) << closed.err;
  const std::string written = platform::read_file(closed_report);
  EXPECT_EQ(written.find("running 4 tests"), std::string::npos) << written;
  EXPECT_EQ(written.rfind("<?xml", 0), 0u) << written;
}

// A device that many write to is never "the file that standard output writes to": with the
// console report on /dev/null too, a passing run passes.
TEST(JunitReport, ADeviceBesideAConsoleReportOnTheSameDeviceIsTaken) {
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const e2e::SuiteRun run = e2e::run_program(
      "/bin/sh", {"-c", "exec \"$0\" --junit /dev/null > /dev/null", APICK_SUITE_EXE},
      e2e::fake_env({}, {{"TMPDIR", tmp}}));
  EXPECT_EQ(run.status.describe(), "exit status: 0") << run.err;
  EXPECT_EQ(run.err, "");
}

// A FIFO that no process reads would block the open until one came, before the run has said a
// word: the run fails at once, saying why, and runs nothing. With a reader, the report goes to
// it.
TEST(JunitReport, AFifoWithoutAReaderFailsAtOnceAndOneWithAReaderGetsTheReport) {
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string fifo = dir.path() + "/report.fifo";
  ASSERT_EQ(e2e::run_program("/usr/bin/mkfifo", {fifo}).status.describe(), "exit status: 0");
  // timeout(1) bounds the run: before, the open waited for ever.
  const e2e::SuiteRun alone =
      e2e::run_program("/usr/bin/timeout", {"60", APICK_SUITE_EXE, "--junit", fifo},
                       e2e::fake_env({}, {{"TMPDIR", tmp}}));
  EXPECT_EQ(alone.status.describe(), "exit status: 101") << alone.out << alone.err;
  EXPECT_EQ(alone.out, "") << "nothing runs";
  EXPECT_EQ(alone.err.rfind("error: open the JUnit report " + fifo + ": ", 0), 0u) << alone.err;
  EXPECT_NE(alone.err.find("no process has this FIFO open for reading; start its reader first"),
            std::string::npos)
      << alone.err;

  const std::string copy = dir.path() + "/copy.xml";
  const e2e::SuiteRun read = e2e::run_program(
      "/bin/sh",
      {"-c",
       "cat \"$1\" > \"$2\" & sleep 1; \"$0\" --junit \"$1\" > /dev/null; s=$?; wait; exit $s",
       APICK_SUITE_EXE, fifo, copy},
      e2e::fake_env({}, {{"TMPDIR", tmp}}));
  EXPECT_EQ(read.status.describe(), "exit status: 0") << read.err;
  EXPECT_NE(platform::read_file(copy).find("<testsuite "), std::string::npos);
}

// A tool must not inherit our descriptors (the JUnit file, the report's temporary files), or it
// could write into the report: where a spawn cannot close them, each is close-on-exec. Each
// case's tool notes what it holds open, which must be what any child of this process gets
// (0, 1 and 2 under ctest on Linux); with the Linux-only calls failing too.
TEST(JunitReport, TheToolSeesOnlyItsStandardStreams) {
  const platform::TempDir dir = platform::TempDir::create();
  const std::string tmp = dir.path() + "/tmp";
  platform::create_directory(tmp);
  const std::string seen = dir.path() + "/fds";
  const e2e::FakeTool tool = {.each = e2e::FakeScript().open_fds(seen)};
  std::vector<std::vector<std::string>> commands = {
      {APICK_SUITE_EXE, "--junit", dir.path() + "/report.xml", "--test-threads", "2"},
      {APICK_SUITE_EXE, "--format", "junit"},
  };
#ifdef APICK_WITHOUT_LINUX_CALLS
  commands.push_back({APICK_WITHOUT_LINUX_CALLS, "ENOSYS", APICK_SUITE_EXE, "--junit",
                      dir.path() + "/report.xml", "--test-threads", "2"});
#endif
  // What this process hands any child: where a spawn closes nothing of its own accord, what its
  // own starter left open passes on (the suite cannot close what it does not know of).
  const std::string baseline = dir.path() + "/baseline";
  const e2e::SuiteRun direct = e2e::run_program(
      e2e::kFakeYurn, {"plugin-session-start"},
      e2e::fake_env({.each = e2e::FakeScript().open_fds(baseline)}),
      R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})");
  ASSERT_TRUE(direct.status.success()) << direct.err;
  const std::string inherited = platform::read_file(baseline);
  ASSERT_EQ(inherited.rfind("0 1 2", 0), 0u) << inherited;
  for (std::vector<std::string> command : commands) {
    SCOPED_TRACE(command[1]);
    platform::write_file(seen, "");
    const std::string program = command.front();
    command.erase(command.begin());
    const e2e::SuiteRun run =
        e2e::run_program(program, command, e2e::fake_env(tool, {{"TMPDIR", tmp}}));
    EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
    EXPECT_EQ(platform::read_file(seen), inherited + inherited + inherited + inherited);
  }
}

}  // namespace
