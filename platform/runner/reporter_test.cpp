/*
 * Drives reporters built by make_reporter with hand-written events and compares the text they
 * leave in a temporary file with literals. The reporters neither count nor time, so each test
 * supplies totals that agree with the events it sends. Tests of a whole report compare it exactly,
 * while tests of one feature search for the fragment around it. Tests that cover JUnit call
 * run_finished() before reading, since a format that writes one report for the whole run writes it
 * only then. The file is opened before its reporter and outlives it, as make_reporter requires.
 */
#include "platform/runner/reporter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runner/reporter_test_file.hpp"

namespace platform {
namespace {

using namespace std::string_literals;

// Quote, CR LF and a NUL byte: what a formatter is most likely to mangle.
const std::string kMessage = "line one\r\n\"quoted\"\0end"s;

// Sends one case of each verdict, so that a single run covers passed, failed and ignored. The
// results leave elapsed_seconds at 0, which is why JUnit gives each testcase a time of 0.000 while
// the run itself takes 1.234.
void report_fixed_run(Reporter& reporter) {
  reporter.suite_started(3);
  reporter.case_started("alpha");
  reporter.case_finished(0, "alpha", {CaseResult::kPassed, ""});
  reporter.case_started("beta");
  reporter.case_finished(1, "beta", {CaseResult::kFailed, kMessage});
  reporter.case_started("gamma");
  reporter.case_finished(2, "gamma", {CaseResult::kIgnored, "slow"});
  // The totals are set by hand and must match the three events above: 1 + 1 + 1 for
  // suite_started(3). The two filtered-out cases are not part of that 3.
  RunSummary summary;
  summary.passed = 1;
  summary.failed = 1;
  summary.ignored = 1;
  summary.filtered_out = 2;
  summary.elapsed_seconds = 1.234;
  // FailedCase holds views, not copies. kMessage lives as long as the program, so the view stays
  // valid, and converting from std::string keeps the length, so the NUL byte does not cut the
  // message short.
  summary.failures.push_back({"beta", kMessage});
  reporter.suite_finished(summary);
  reporter.run_finished();
}

// Lists two cases that differ in name, kind and ignore state but share one source position. Only
// the JSON listing shows those differences; the other formats print the same "NAME: test" line for
// an ignored case as for any other.
void report_fixed_listing(Reporter& reporter) {
  CaseDescriptor alpha;
  alpha.name = "alpha";
  alpha.source_file = "tests/a.cpp";
  alpha.start_line = 10;
  alpha.start_column = 4;
  alpha.end_line = 10;
  alpha.end_column = 9;
  alpha.kind = CaseKind::kIntegration;
  // The copy takes over alpha's file, lines and columns, so the JSON line for beta repeats 10, 4,
  // 10 and 9. A field added to alpha above reaches beta too.
  CaseDescriptor beta = alpha;
  beta.name = "beta";
  beta.ignored = true;
  beta.ignore_message = "needs \"net\"";
  beta.kind = CaseKind::kUnit;
  reporter.list_case(alpha);
  reporter.list_case(beta);
  reporter.list_finished(2);
}

// The closing shared by the pretty and terse reports of report_fixed_run(). It is built from
// kMessage at start-up, so it has to stay below kMessage in this file: objects of one file are
// initialised in order of definition. The 1.234 seconds of the summary appear here with two
// decimals, as 1.23s.
const std::string kHumanClosing =
    "\n"
    "failures:\n"
    "\n"
    "---- beta ----\n" +
    kMessage +
    "\n"
    "\n"
    "failures:\n"
    "    beta\n"
    "\n"
    "test result: FAILED. 1 passed; 1 failed; 1 ignored; 2 filtered out; finished in 1.23s\n"
    "\n";

// The expected texts are std::string because two of them contain kMessage; a C string would end at
// its NUL byte.
struct FormatRow {
  const char* label;
  ReportFormat format;
  std::string run;
  std::string listing;
};

TEST(Reporter, FormatsAFixedSequenceOfEvents) {
  const FormatRow rows[] = {
      {"pretty", ReportFormat::kPretty,
       "running 3 tests\n"
       "test alpha ... ok\n"
       "test beta ... FAILED\n"
       "test gamma ... ignored, slow\n" +
           kHumanClosing,
       "alpha: test\n"
       "beta: test\n"
       "\n"
       "2 tests, 0 benchmarks\n"},
      {"terse", ReportFormat::kTerse, "running 3 tests\n.Fi\n" + kHumanClosing,
       "alpha: test\n"
       "beta: test\n"},
      {"json", ReportFormat::kJson,
       R"({"type":"suite","event":"started","test_count":3}
{"type":"test","event":"started","name":"alpha"}
{"type":"test","name":"alpha","event":"ok"}
{"type":"test","event":"started","name":"beta"}
{"type":"test","name":"beta","event":"failed","message":"line one\r\n\"quoted\"\u0000end"}
{"type":"test","event":"started","name":"gamma"}
{"type":"test","name":"gamma","event":"ignored","message":"slow"}
{"type":"suite","event":"failed","passed":1,"failed":1,"ignored":1,"filtered_out":2,"exec_time":"1.23s"}
)",
       R"({"type":"test","event":"discovered","name":"alpha","kind":"integration","ignored":false,"ignore_message":"","source_path":"tests/a.cpp","start_line":10,"start_col":4,"end_line":10,"end_col":9}
{"type":"test","event":"discovered","name":"beta","kind":"unit","ignored":true,"ignore_message":"needs \"net\"","source_path":"tests/a.cpp","start_line":10,"start_col":4,"end_line":10,"end_col":9}
{"type":"suite","event":"discovered","test_count":2}
)"},
      {"junit", ReportFormat::kJunit,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<testsuites name=\"auto_pick_integration\" tests=\"3\" failures=\"1\" errors=\"0\" "
       "time=\"1.234\">\n"
       "  <testsuite name=\"auto_pick_integration\" tests=\"3\" failures=\"1\" errors=\"0\" "
       "skipped=\"1\" time=\"1.234\">\n"
       "    <testcase name=\"alpha\" classname=\"auto_pick_integration\" time=\"0.000\"/>\n"
       "    <testcase name=\"beta\" classname=\"auto_pick_integration\" time=\"0.000\">\n"
       "      <failure message=\"line one\" type=\"failure\">"
       "line one&#13;\n\"quoted\"\\u0000end</failure>\n"
       "    </testcase>\n"
       "    <testcase name=\"gamma\" classname=\"auto_pick_integration\" time=\"0.000\">\n"
       "      <skipped message=\"slow\"/>\n"
       "    </testcase>\n"
       "  </testsuite>\n"
       "</testsuites>\n",
       "alpha: test\n"
       "beta: test\n"},
  };
  for (const FormatRow& row : rows) {
    SCOPED_TRACE(row.label);
    {
      // The run and the listing each get a file and a reporter of their own, so that neither text
      // contains the other.
      OwnedFile out = open_temporary();
      ASSERT_TRUE(out);
      // The reporter is a temporary that is destroyed at the end of this statement, so the file is
      // read after the reporter has finished with it.
      report_fixed_run(*make_reporter(row.format, out.get()));
      EXPECT_EQ(read_all(out.get()), row.run);
    }
    {
      OwnedFile out = open_temporary();
      ASSERT_TRUE(out);
      report_fixed_listing(*make_reporter(row.format, out.get()));
      EXPECT_EQ(read_all(out.get()), row.listing);
    }
  }
}

// With an empty failures list the closing goes straight from the blank line to the result line.
// The run also covers the singular "1 test", and the summary's default time of 0 gives 0.00s.
TEST(Reporter, PassingRunHasNoFailuresBlock) {
  RunSummary summary;
  summary.passed = 1;
  const std::string expected_closing =
      "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 filtered out; finished in 0.00s\n\n";
  const struct {
    ReportFormat format;
    std::string expected;
  } rows[] = {
      {ReportFormat::kPretty, "running 1 test\ntest only ... ok\n" + expected_closing},
      {ReportFormat::kTerse, "running 1 test\n.\n" + expected_closing},
  };
  for (const auto& row : rows) {
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_reporter(row.format, out.get());
    reporter->suite_started(1);
    reporter->case_started("only");
    reporter->case_finished(0, "only", {CaseResult::kPassed, ""});
    reporter->suite_finished(summary);
    // The reporter is still alive here; the text is complete because a reporter flushes after each
    // event.
    EXPECT_EQ(read_all(out.get()), row.expected);
  }
}

// What a fixed run prints in `format`, coloured or not.
std::string fixed_run_text(ReportFormat format, bool color) {
  OwnedFile out = open_temporary();
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // string; an empty text stands for a file that could not be opened.
  if (!out) {
    return {};
  }
  // Only color is set. As terminal stays false, kEndToolModes is not written, and the escape
  // sequences in the result are those of the colours alone.
  report_fixed_run(*make_reporter(format, out.get(), {.color = color}));
  return read_all(out.get());
}

// Green, red and yellow each wrap just the verdict and are reset right after it: the ", slow" of
// the ignored case and the full stop after FAILED stay outside. The closing is spelled out again
// because its FAILED is coloured too.
TEST(Reporter, ColoursOnlyTheVerdictWordsOfTheHumanFormats) {
  const std::string closing =
      "\n"
      "failures:\n"
      "\n"
      "---- beta ----\n" +
      kMessage +
      "\n"
      "\n"
      "failures:\n"
      "    beta\n"
      "\n"
      "test result: \x1b[31mFAILED\x1b[0m. 1 passed; 1 failed; 1 ignored; "
      "2 filtered out; finished in 1.23s\n"
      "\n";
  EXPECT_EQ(fixed_run_text(ReportFormat::kPretty, true),
            "running 3 tests\n"
            "test alpha ... \x1b[32mok\x1b[0m\n"
            "test beta ... \x1b[31mFAILED\x1b[0m\n"
            "test gamma ... \x1b[33mignored\x1b[0m, slow\n" +
                closing);
  // Terse colours each one-character verdict separately, so ".Fi" becomes three coloured pieces,
  // each with its own reset.
  EXPECT_EQ(fixed_run_text(ReportFormat::kTerse, true),
            "running 3 tests\n\x1b[32m.\x1b[0m\x1b[31mF\x1b[0m\x1b[33mi\x1b[0m\n" + closing);
  // Off means byte for byte the plain report; JSON stays plain either way.
  for (const ReportFormat format : {ReportFormat::kPretty, ReportFormat::kTerse}) {
    const std::string plain = fixed_run_text(format, false);
    // kMessage contains no escape byte, so one found here could only come from the formatter.
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  }
  EXPECT_EQ(fixed_run_text(ReportFormat::kJson, true), fixed_run_text(ReportFormat::kJson, false));
}

// A failed case's rerun line and kept home go below its message, which stays as it was.
TEST(Reporter, RerunNotesStandBesideTheUnchangedMessage) {
  // The message ends in a newline of its own. The human formats still add their usual two after
  // it, which is why the expected text has three newlines between "bad" and the notes.
  CaseResult failed{CaseResult::kFailed, "bad\n"};
  failed.rerun = "cd '/w' && env 'yurn'";
  failed.kept_home = "/tmp/.tmpAbc123";
  RunSummary summary;
  summary.failed = 1;
  // These views point into failed, which therefore has to stay alive and unchanged through the
  // loop below. left_behind is not given, so it stays empty and adds no line to the notes.
  summary.failures.push_back({"beta", failed.message, failed.rerun, failed.kept_home});
  const std::string notes = "rerun by hand: cd '/w' && env 'yurn'\nhome kept at: /tmp/.tmpAbc123\n";
  // The human formats put the notes between the message and the second failures list. JSON gives
  // them as fields before the message, and JUnit puts them in system-out, outside the failure
  // element, with each & of the command escaped as &amp;.
  const struct {
    ReportFormat format;
    std::string expected;
  } rows[] = {
      {ReportFormat::kPretty, "---- beta ----\nbad\n\n\n" + notes + "\nfailures:\n"},
      {ReportFormat::kTerse, "---- beta ----\nbad\n\n\n" + notes + "\nfailures:\n"},
      {ReportFormat::kJson, R"({"type":"test","name":"beta","event":"failed",)"
                            R"("rerun":"cd '/w' && env 'yurn'","kept_home":"/tmp/.tmpAbc123",)"
                            R"("message":"bad\n"})"},
      {ReportFormat::kJunit,
       "<failure message=\"bad\" type=\"failure\">bad\n</failure>\n"
       "      <system-out>rerun by hand: cd '/w' &amp;&amp; env 'yurn'\n"
       "home kept at: /tmp/.tmpAbc123\n</system-out>\n"},
  };
  for (const auto& row : rows) {
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_reporter(row.format, out.get());
    reporter->suite_started(1);
    reporter->case_finished(0, "beta", failed);
    reporter->suite_finished(summary);
    // The JUnit text is searched below, and its document is due only once the run is finished.
    reporter->run_finished();
    const std::string text = read_all(out.get());
    EXPECT_NE(text.find(row.expected), std::string::npos) << text;
  }
}

// A tool's bytes can leave the terminal hiding text (ESC[8m) or in another character set; on a
// terminal, the human formats end that after the message and after each line that carries a
// tool's path (the rerun line, the kept home), which themselves stay byte for byte. Elsewhere,
// and in the machine formats, nothing changes.
TEST(Reporter, EndsTheToolsTerminalModesAfterAMessageOnlyOnATerminal) {
  // Leaves three things open: hidden text, the line-drawing character set, and a window-title
  // string without its terminator. kEndToolModes has a part for each, and the part that ends the
  // string comes first, because a terminal would otherwise take what follows as more of the title.
  const std::string message = "forged\x1b[8m\x1b(0\x1b]0;title";
  // Builds the file, the reporter and the result afresh on each call, so that two texts for one
  // format can differ only through the terminal flag. The early return names std::string because
  // every return of a lambda must deduce the same type.
  const auto run_text = [&](ReportFormat format, bool terminal) {
    OwnedFile out = open_temporary();
    if (!out) {
      return std::string();
    }
    const auto reporter = make_reporter(format, out.get(), {.terminal = terminal});
    CaseResult failed{CaseResult::kFailed, message};
    failed.rerun = "env '/x\x1b[8m/yurn'";
    failed.kept_home = "/tmp/k\x1b[8m";
    reporter->suite_started(1);
    reporter->case_finished(0, "beta", failed);
    RunSummary summary;
    summary.failed = 1;
    summary.failures.push_back({"beta", failed.message, failed.rerun, failed.kept_home});
    reporter->suite_finished(summary);
    reporter->run_finished();
    return read_all(out.get());
  };
  const struct {
    const char* label;
    ReportFormat format;
    bool ends_modes_on_terminal;
  } rows[] = {
      {"pretty", ReportFormat::kPretty, true},
      {"terse", ReportFormat::kTerse, true},
      {"json", ReportFormat::kJson, false},
      {"junit", ReportFormat::kJunit, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string plain = run_text(row.format, false);
    const std::string on_terminal = run_text(row.format, true);
    // Searches for the whole sequence rather than a single escape byte, since the message and the
    // paths bring escape bytes of their own.
    EXPECT_EQ(plain.find(kEndToolModes), std::string::npos);
    if (!row.ends_modes_on_terminal) {
      EXPECT_EQ(on_terminal, plain);
      continue;
    }
    const std::string block = "---- beta ----\n" + message;
    const std::string rerun = "rerun by hand: env '/x\x1b[8m/yurn'";
    const std::string kept = "home kept at: /tmp/k\x1b[8m";
    const std::string end(kEndToolModes);
    // Without a terminal, the message, the rerun line and the kept home follow one another with
    // bare newlines.
    EXPECT_NE(plain.find(block + "\n\n" + rerun + "\n" + kept + "\n\n"), std::string::npos)
        << plain;
    // On a terminal the same block has the end sequence after the message and after each note,
    // before the newline each time, so that the next line already starts with normal modes.
    EXPECT_NE(on_terminal.find(block + end + "\n\n" + rerun + end + "\n" + kept + end + "\n\n"),
              std::string::npos)
        << on_terminal;
  }
}

// With --keep-home, a case cut short by an interrupt keeps its home like a failed one: every
// format names it, so that nothing stays on disk unreported.
TEST(Reporter, InterruptedCaseNamesWhatItKept) {
  // An interrupted case carries a failed verdict and a message, yet the expected texts call it
  // interrupted and leave the message out; what counts here is the rerun line and the kept home.
  CaseResult interrupted{CaseResult::kFailed, "the tool was ended"};
  interrupted.rerun = "env 'yurn'";
  interrupted.kept_home = "/tmp/.tmpKept01";
  const struct {
    const char* label;
    ReportFormat format;
    std::string expected;
  } rows[] = {
      {"pretty", ReportFormat::kPretty,
       "test beta ... interrupted\nrerun by hand: env 'yurn'\nhome kept at: /tmp/.tmpKept01\n"},
      {"terse", ReportFormat::kTerse,
       "test beta ... interrupted\nrerun by hand: env 'yurn'\nhome kept at: /tmp/.tmpKept01\n"},
      {"json", ReportFormat::kJson,
       R"({"type":"test","event":"interrupted","name":"beta","rerun":"env 'yurn'",)"
       R"("kept_home":"/tmp/.tmpKept01"})"},
      {"junit", ReportFormat::kJunit,
       "<error message=\"interrupted by SIGINT\" type=\"interrupted\"/>\n"
       "      <system-out>rerun by hand: env 'yurn'\nhome kept at: /tmp/.tmpKept01\n"
       "</system-out>\n    </testcase>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_reporter(row.format, out.get());
    reporter->suite_started(1);
    // case_interrupted() is not told what interrupted the run; the name arrives with
    // run_interrupted(). JUnit's "interrupted by SIGINT" therefore depends on both calls, and its
    // testcase can be completed only after the second.
    reporter->case_interrupted(0, "beta", interrupted);
    const std::string_view running[] = {"beta"};
    reporter->run_interrupted("SIGINT", running, 0.5);
    // No suite_finished() comes before this, as an interrupted run ends without a summary.
    reporter->run_finished();
    const std::string text = read_all(out.get());
    EXPECT_NE(text.find(row.expected), std::string::npos) << text;
  }
}

// What a case's runs ended that its tool left running is said with the case whatever its verdict,
// in every format, and a passing case stays a pass.
TEST(Reporter, LeftRunningIsSaidWithThePassingCaseInEveryFormat) {
  CaseResult passed{CaseResult::kPassed, ""};
  // The false appears in JSON as "counted":true. The second command holds a raw escape byte, which
  // each format must show as the visible text \x1b; JSON then doubles the backslash, giving \\x1b.
  passed.left_running = {2, false, {"sleep 60", "sh -c \x1b[8m"}};
  // The human formats print this line right after the case, and in terse it starts on a new line
  // below the dots. JUnit leaves out the "test alpha: " prefix, because its text already stands
  // inside that testcase.
  const std::string line =
      "test alpha: ended 2 processes that the tool left running: sleep 60; sh -c \\x1b[8m\n";
  const struct {
    const char* label;
    ReportFormat format;
    std::string expected;
  } rows[] = {
      {"pretty", ReportFormat::kPretty, "test alpha ... ok\n" + line + "\ntest result: ok."},
      {"terse", ReportFormat::kTerse, "running 1 test\n.\n" + line + "\ntest result: ok."},
      {"json", ReportFormat::kJson,
       R"({"type":"test","name":"alpha","left_running":{"ended":2,"counted":true,)"
       R"("commands":["sleep 60","sh -c \\x1b[8m"]},"event":"ok"})"},
      {"junit", ReportFormat::kJunit,
       "\">\n      <system-out>ended 2 processes that the tool left running: sleep 60; sh -c "
       "\\x1b[8m\n</system-out>\n    </testcase>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_reporter(row.format, out.get());
    reporter->suite_started(1);
    reporter->case_finished(0, "alpha", passed);
    RunSummary summary;
    summary.passed = 1;
    reporter->suite_finished(summary);
    reporter->run_finished();
    const std::string text = read_all(out.get());
    EXPECT_NE(text.find(row.expected), std::string::npos) << text;
    // Ended processes must not turn the pass into a failure element in the JUnit report.
    EXPECT_EQ(text.find("<failure"), std::string::npos) << text;
  }
}

// Covers each kind of line in the block: an access whose path is its own resolved path, printed
// once; one that resolves elsewhere, printed with "->"; the number of further accesses; and a
// reason why something was not watched. JSON instead gives both paths for each access, even when
// they are equal.
TEST(Reporter, OutsideHomeIsListedWithTheCaseInEveryFormat) {
  CaseResult passed{CaseResult::kPassed, ""};
  // Two access flags are combined in one entry, and the report spells them out as "write, create"
  // in the text and as an array in JSON.
  passed.outside_home.add({"/u/.bashrc", "/u/.bashrc", kAccessWrite | kAccessCreate, 42, "yurn"});
  passed.outside_home.add({"l/../x\x1b[8m", "/s/x\x1b[8m", kAccessRead, 43, "yurn"});
  passed.outside_home.more = 3;
  passed.outside_home.not_watched.push_back("the tool used io_uring_setup");
  const std::string lines =
      "    write, create /u/.bashrc (pid 42 yurn)\n"
      "    read l/../x\\x1b[8m -> /s/x\\x1b[8m (pid 43 yurn)\n"
      "    ... and 3 more\n"
      "    not watched: the tool used io_uring_setup\n";
  const std::string block = "test alpha: the tool reached outside its home:\n" + lines;
  std::string xml_lines = lines;
  // XML escapes the > of the arrow. Replacing the first "->" is enough because only the second
  // access has a path that differs from its resolved one; another such access would need another
  // replacement.
  xml_lines.replace(xml_lines.find("->"), 2, "-&gt;");
  const struct {
    const char* label;
    ReportFormat format;
    std::string expected;
  } rows[] = {
      {"pretty", ReportFormat::kPretty, "test alpha ... ok\n" + block + "\ntest result: ok."},
      {"terse", ReportFormat::kTerse, "running 1 test\n.\n" + block + "\ntest result: ok."},
      {"json", ReportFormat::kJson,
       R"({"type":"test","name":"alpha","outside_home":{"accesses":[)"
       R"({"path":"/u/.bashrc","resolved":"/u/.bashrc","kinds":["write","create"],"pid":42,)"
       R"("process":"yurn"},{"path":"l/../x\\x1b[8m","resolved":"/s/x\\x1b[8m","kinds":["read"],)"
       R"("pid":43,"process":"yurn"}],"more":3,"not_watched":["the tool used io_uring_setup"]},)"
       R"("event":"ok"})"},
      {"junit", ReportFormat::kJunit,
       "\">\n      <system-out>the tool reached outside its home:\n" + xml_lines +
           "</system-out>\n    </testcase>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_reporter(row.format, out.get());
    reporter->suite_started(1);
    reporter->case_finished(0, "alpha", passed);
    RunSummary summary;
    summary.passed = 1;
    reporter->suite_finished(summary);
    reporter->run_finished();
    const std::string text = read_all(out.get());
    EXPECT_NE(text.find(row.expected), std::string::npos) << text;
    // Neither colour nor terminal is set, so an escape byte in the text could come only from the
    // paths, which must be shown as \x1b in every format.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

// A runner that fails as a whole leaves a report that says so: a JSON stream that merely stops,
// or a JUnit document of zero tests, reads as a run that passed.
TEST(Reporter, RunnerFailureClosesTheMachineReadableReports) {
  // JUnit closes the started round as a testsuite of zero tests, as none of its 2 cases ended, and
  // adds a second testsuite with one testcase, "case runner", that carries the error. The totals
  // are therefore 1 test and 1 error. Pretty and terse write nothing for the failure, so their
  // text stops after the opening line.
  const struct {
    const char* label;
    ReportFormat format;
    std::string expected;
  } rows[] = {
      {"json", ReportFormat::kJson,
       "{\"type\":\"suite\",\"event\":\"started\",\"test_count\":2}\n"
       "{\"type\":\"suite\",\"event\":\"error\",\"message\":\"cannot start a worker thread: "
       "\\\"no\\\" & <more>\"}\n"},
      {"junit", ReportFormat::kJunit,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<testsuites name=\"auto_pick_integration\" tests=\"1\" failures=\"0\" errors=\"1\" "
       "time=\"0.000\">\n"
       "  <testsuite name=\"auto_pick_integration\" tests=\"0\" failures=\"0\" errors=\"0\" "
       "skipped=\"0\" time=\"0.000\">\n"
       "  </testsuite>\n"
       "  <testsuite name=\"auto_pick_integration\" tests=\"1\" failures=\"0\" errors=\"1\" "
       "skipped=\"0\" time=\"0.000\">\n"
       "    <testcase name=\"case runner\" classname=\"auto_pick_integration\" time=\"0.000\">\n"
       "      <error message=\"cannot start a worker thread: &quot;no&quot; &amp; &lt;more&gt;\" "
       "type=\"runner\"/>\n"
       "    </testcase>\n"
       "  </testsuite>\n"
       "</testsuites>\n"},
      {"pretty", ReportFormat::kPretty, "running 2 tests\n"},
      {"terse", ReportFormat::kTerse, "running 2 tests\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    OwnedFile out = open_temporary();
    ASSERT_TRUE(out);
    const auto reporter = make_reporter(row.format, out.get());
    reporter->suite_started(2);
    // The quotes, the ampersand and the angle brackets make both formats escape: JSON needs a
    // backslash before each quote, and XML needs entities for all of these characters.
    reporter->run_failed("cannot start a worker thread: \"no\" & <more>");
    reporter->run_finished();
    // Exact comparison also shows that run_finished() adds nothing to the JSON, pretty and terse
    // reports.
    EXPECT_EQ(read_all(out.get()), row.expected);
  }
}

}  // namespace
}  // namespace platform
