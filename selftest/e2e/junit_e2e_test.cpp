// The JUnit report is for CI systems, which read it with a real XML parser: the report must
// parse, and a failure's text must come back as the message, with what XML 1.0 cannot hold
// written as the README says.

#include <gtest/gtest.h>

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

}  // namespace
