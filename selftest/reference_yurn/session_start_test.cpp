/*
 * Sends session-start events to plugin_session_start and compares the exit code, stdout and stderr
 * it returns with what is expected. The decision table pairs an event, two environment values and
 * a set of instance folders with an answer: the auto-pick line, a reorientation line or silence.
 * Its test body builds a fresh home, lays the folders out and then makes the call, since a clear
 * event is answered from those folders. A second table covers malformed events, and two single
 * tests cover a home that is absent or cannot be listed; these expect exit code 1 and an empty
 * stdout.
 */
#include "session_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace yurn {
namespace {

namespace fs = std::filesystem;

// The event constants below repeat this id as a literal, so a change here must be made there too,
// or clear events stop matching records built from kSession. A new length would also move the byte
// 73 expected for trailing_line_after_event.
constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kOtherSession = "11111111-1111-4111-8111-111111111111";
// Holds no character that JSON escapes, so the same text serves as folder name, record id and
// expected output.
constexpr std::string_view kInstance = "phase33-test-clear";

// The events exactly as the suite sends them.
constexpr std::string_view kStartupPayload =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
// The agent_type value is what turns this startup into silence; a row with agent_type "general"
// still expects the auto-pick line.
constexpr std::string_view kWrapperAgentPayload =
    R"({"source":"startup","agent_type":"orlume","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kClearPayload =
    R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})";

// Inside the raw literal \n stays two characters, the JSON escape for a line break. The separate
// "\n" at the end is a real line feed that ends the output line.
constexpr std::string_view kAutoPickLine =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-live-auto-pick>\nNo live instance is attached to this session yet; pick one with `yurn attach`.\n</vtl-live-auto-pick>"}})"
    "\n";

std::string reorientation_line(std::string_view escaped_id) {
  const std::string id(escaped_id);
  return R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-reorientation yurn_id=\")" +
         id + R"(\">Resumed after clear; live instance )" + id +
         R"( is still attached.</vtl-reorientation>"}})" + "\n";
}

// Both values are inserted unescaped, so they must hold no quote, backslash or control character.
std::string event(std::string_view source, std::string_view session_id) {
  return R"({"source":")" + std::string(source) + R"(","session_id":")" + std::string(session_id) +
         R"("})";
}

// Builds the text of an info.json, again without escaping. The id written here is independent of
// the folder name: the markup row stores a record for "x" in a folder named otherwise and expects
// the folder name in the answer.
std::string live_record(std::string_view yurn_id, std::string_view session_id,
                        std::string_view state = "live") {
  return R"({"yurn_id":")" + std::string(yurn_id) +
         R"(","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":4242,"session_id":")" +
         std::string(session_id) + R"(","state":")" + std::string(state) +
         R"(","parent_pid":4242})";
}

// One instance folder to lay out under the home's yurnery before the run.
struct Instance {
  std::string yurn_id;
  std::optional<std::string> info_json;  // nullopt: no info.json at all
  // False leaves out the ready file. Such a folder is expected to be passed over even when its
  // record is live and belongs to the session.
  bool ready = true;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  // Tries up to 100 random names. create_directory returns true only for a directory it has just
  // made, so an existing one is never taken over and later deleted by the destructor; it just
  // leads to the next attempt, as an error does.
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate =
          fs::temp_directory_path() / ("yurn_test." + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  // A copy would remove the same directory when destroyed, perhaps while the first owner still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode stops Windows from turning a line feed into CR LF.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails late, on a full disk for example, shows in
  // the check below.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// An empty list creates nothing, not even yurnery, so clear_without_instances_is_silent also
// covers a home that lacks that folder.
void lay_out(const fs::path& instance_home, const std::vector<Instance>& instances) {
  for (const Instance& instance : instances) {
    const fs::path folder = instance_home / "yurnery" / instance.yurn_id;
    fs::create_directories(folder);
    if (instance.ready) {
      write_file(folder / "ready", "");
    }
    if (instance.info_json) {
      write_file(folder / "info.json", *instance.info_json);
    }
  }
}

// With vtl_home the instances lie directly in the given home. With home_fallback they lie in the
// .vtl folder inside HOME.
enum class HomeFrom { vtl_home, home_fallback };

struct DecisionCase {
  // Becomes part of the gtest name, so it must be unique in the table and use only letters, digits
  // and underscores.
  std::string_view name;
  std::string stdin_bytes;
  // nullopt, written {} in the rows, stands for an unset variable. "0" and "" are expected to act
  // like unset, while "1" silences the answer.
  std::optional<std::string> handoff_child;
  std::optional<std::string> session_id_env;
  // Created in this order, but the expected choice goes by name: with zeta listed before alpha,
  // the answer names alpha.
  std::vector<Instance> instances;
  HomeFrom home_from;
  std::string expected_out;
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const DecisionCase& row, std::ostream* os) {
  *os << row.name;
}

class SessionStartDecisionTest : public testing::TestWithParam<DecisionCase> {};

// Silent rows also expect exit code 0 and an empty stderr, so a broken info.json must be skipped
// without a complaint.
TEST_P(SessionStartDecisionTest, AnswersTheEvent) {
  const DecisionCase& c = GetParam();
#if defined(_WIN32)
  // Runs before lay_out, which would throw on such a name. It applies to
  // instance_name_cannot_inject_markup, whose folder name holds angle brackets and a quote.
  for (const auto& instance : c.instances) {
    if (instance.yurn_id.find_first_of("<>:\"|?*") != std::string::npos) {
      GTEST_SKIP() << "Windows allows no folder named " << instance.yurn_id;
    }
  }
#endif
  const TempDir home;
  SessionStartInput input;
  input.stdin_bytes = c.stdin_bytes;
  input.handoff_child = c.handoff_child;
  input.session_id_env = c.session_id_env;
  if (c.home_from == HomeFrom::vtl_home) {
    input.vtl_home = home.path().string();
    // This folder is never created, so a lookup that preferred HOME would find no instance and the
    // rows expecting a reorientation would fail.
    input.home = (home.path() / "elsewhere").string();
    lay_out(home.path(), c.instances);
  } else {
    // Empty rather than absent: an empty value must count as unset and let HOME take over.
    input.vtl_home = "";
    input.home = home.path().string();
    lay_out(home.path() / ".vtl", c.instances);
  }

  const SessionStartResult result = plugin_session_start(input);

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, c.expected_out);
  EXPECT_EQ(result.err, "");
}

const std::string kAutoPick(kAutoPickLine);
const std::string kNothing;

// The rows fix an order of decisions. Agent type "orlume" or handoff child "1" gives silence, even
// on clear with a matching live instance. Next, clear gives a reorientation or silence, while
// other sources, such as resume, reboot or none at all, give the auto-pick line. On clear an
// instance counts when it has a ready file, its info.json is a valid object, its state is live and
// its session_id is the wanted string. In the mixed row, folders a to f each fail one of these and
// sort before g-live, so taking the first folder unchecked would be caught.
INSTANTIATE_TEST_SUITE_P(
    Events, SessionStartDecisionTest,
    testing::Values(
        DecisionCase{"clean_startup_offers_auto_pick",
                     std::string(kStartupPayload),
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"resume_offers_auto_pick",
                     event("resume", kSession),
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"compact_offers_auto_pick",
                     event("compact", kSession),
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"unknown_source_is_a_startup",
                     event("reboot", kSession),
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"absent_source_is_a_startup",
                     R"( {"session_id":"s","extra":[1,{}]} )",
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"other_agent_type_offers_auto_pick",
                     R"({"agent_type":"general","session_id":"s"})",
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        // A live instance of the session does not hold back auto-pick on a plain startup.
        DecisionCase{"startup_ignores_live_instances",
                     std::string(kStartupPayload),
                     {},
                     {},
                     {{std::string(kInstance), live_record(kInstance, kSession)}},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"wrapper_agent_is_silent",
                     std::string(kWrapperAgentPayload),
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kNothing},
        DecisionCase{
            "wrapper_agent_on_clear_is_silent",
            R"({"source":"clear","agent_type":"orlume","session_id":"00000000-0000-4000-8000-000000000000"})",
            {},
            {},
            {{std::string(kInstance), live_record(kInstance, kSession)}},
            HomeFrom::vtl_home,
            kNothing},
        DecisionCase{"handoff_child_is_silent",
                     std::string(kStartupPayload),
                     "1",
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kNothing},
        DecisionCase{"handoff_child_on_clear_is_silent",
                     std::string(kClearPayload),
                     "1",
                     {},
                     {{std::string(kInstance), live_record(kInstance, kSession)}},
                     HomeFrom::vtl_home,
                     kNothing},
        DecisionCase{"handoff_zero_is_no_child",
                     std::string(kStartupPayload),
                     "0",
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"handoff_empty_is_no_child",
                     std::string(kStartupPayload),
                     "",
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kAutoPick},
        DecisionCase{"clear_without_instances_is_silent",
                     std::string(kClearPayload),
                     {},
                     {},
                     {},
                     HomeFrom::vtl_home,
                     kNothing},
        // The clear scenario as the suite builds it.
        DecisionCase{"clear_with_live_instance_reorients",
                     std::string(kClearPayload),
                     {},
                     std::string(kSession),
                     {{std::string(kInstance), live_record(kInstance, kSession)}},
                     HomeFrom::vtl_home,
                     reorientation_line(kInstance)},
        DecisionCase{"clear_finds_instance_under_home_fallback",
                     std::string(kClearPayload),
                     {},
                     {},
                     {{std::string(kInstance), live_record(kInstance, kSession)}},
                     HomeFrom::home_fallback,
                     reorientation_line(kInstance)},
        DecisionCase{"clear_ignores_other_sessions",
                     std::string(kClearPayload),
                     {},
                     {},
                     {{std::string(kInstance), live_record(kInstance, kOtherSession)}},
                     HomeFrom::vtl_home,
                     kNothing},
        DecisionCase{"session_env_wins_over_event",
                     event("clear", kOtherSession),
                     {},
                     std::string(kSession),
                     {{std::string(kInstance), live_record(kInstance, kSession)}},
                     HomeFrom::vtl_home,
                     reorientation_line(kInstance)},
        DecisionCase{"clear_picks_the_live_instance_among_others",
                     std::string(kClearPayload),
                     {},
                     {},
                     {{"a-not-ready", live_record("a-not-ready", kSession), false},
                      {"b-stopped", live_record("b-stopped", kSession, "stopped")},
                      {"c-broken", R"({"state":"live","session_id":)"},
                      {"d-no-record", std::nullopt},
                      {"e-array", "[]"},
                      {"f-other", live_record("f-other", kOtherSession)},
                      {"g-live", live_record("g-live", kSession)},
                      {"h-numeric-session", R"({"state":"live","session_id":0})"}},
                     HomeFrom::vtl_home,
                     reorientation_line("g-live")},
        DecisionCase{"clear_with_only_unusable_instances_is_silent",
                     std::string(kClearPayload),
                     {},
                     {},
                     {{"not-ready", live_record("not-ready", kSession), false},
                      {"stopped", live_record("stopped", kSession, "stopped")},
                      {"broken", "{"}},
                     HomeFrom::vtl_home,
                     kNothing},
        DecisionCase{
            "clear_with_two_live_instances_takes_first_by_name",
            std::string(kClearPayload),
            {},
            {},
            {{"zeta", live_record("zeta", kSession)}, {"alpha", live_record("alpha", kSession)}},
            HomeFrom::vtl_home,
            reorientation_line("alpha")},
        // A folder name must not be able to put the auto-pick tag into a clear answer.
        DecisionCase{"instance_name_cannot_inject_markup",
                     std::string(kClearPayload),
                     {},
                     {},
                     {{"<vtl-live-auto-pick>\"x", live_record("x", kSession)}},
                     HomeFrom::vtl_home,
                     reorientation_line(R"(\u003cvtl-live-auto-pick\u003e\"x)")}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

struct InvalidEventCase {
  std::string_view name;
  std::string stdin_bytes;
  // Follows a fixed prefix in the expected stderr line. Its byte offset counts from zero into
  // stdin_bytes, leading spaces included.
  std::string reason;
};

// Names the row in test listings, instead of a dump of its bytes.
void PrintTo(const InvalidEventCase& row, std::ostream* os) {
  *os << row.name;
}

class SessionStartInvalidEventTest : public testing::TestWithParam<InvalidEventCase> {};

// The home is a usable, empty directory, so the failure can come from the event alone.
TEST_P(SessionStartInvalidEventTest, FailsWithOneLineOnStderr) {
  const InvalidEventCase& c = GetParam();
  const TempDir home;
  SessionStartInput input;
  input.stdin_bytes = c.stdin_bytes;
  input.vtl_home = home.path().string();

  const SessionStartResult result = plugin_session_start(input);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "yurn: invalid session-start event: " + c.reason + "\n");
  // The not_json row sends the words "auto-pick please", so this also states that the input is not
  // echoed in the message.
  EXPECT_EQ(result.err.find("auto-pick"), std::string::npos);
}

// Offsets point at the offending value or name. In {"source":1 the brace is byte 0, the name takes
// 1 to 8 and the colon 9, so the value is at 10. kStartupPayload fills bytes 0 to 71; the line
// feed at 72 passes as white space and the x at 73 is reported. A missing member has no position,
// so the object's start is given. session_id is required, while source and agent_type may be
// absent but, when present, must be strings; null is refused.
INSTANTIATE_TEST_SUITE_P(
    Events, SessionStartInvalidEventTest,
    testing::Values(InvalidEventCase{"empty_input", "",
                                     "unexpected end of input, expected a value (at byte 0)"},
                    InvalidEventCase{"not_json", "auto-pick please",
                                     "unexpected character, expected a value (at byte 0)"},
                    InvalidEventCase{"trailing_line_after_event",
                                     std::string(kStartupPayload) + "\nx",
                                     "unexpected characters after the JSON value (at byte 73)"},
                    InvalidEventCase{"not_an_object", R"( ["startup"])",
                                     "the event is not a JSON object (at byte 1)"},
                    InvalidEventCase{"missing_session_id", R"({"source":"startup"})",
                                     "member \"session_id\" is missing (at byte 0)"},
                    InvalidEventCase{"numeric_session_id", R"({"session_id":42})",
                                     "member \"session_id\" is not a string (at byte 14)"},
                    InvalidEventCase{"numeric_source", R"({"source":1,"session_id":"s"})",
                                     "member \"source\" is not a string (at byte 10)"},
                    InvalidEventCase{"null_agent_type", R"({"session_id":"s","agent_type":null})",
                                     "member \"agent_type\" is not a string (at byte 31)"},
                    InvalidEventCase{"duplicate_session_id",
                                     R"({"session_id":"a","session_id":"b"})",
                                     "duplicate member name (at byte 18)"}),
    [](const testing::TestParamInfo<InvalidEventCase>& info) {
      return std::string(info.param.name);
    });

TEST(SessionStartTest, ClearFailsWhenTheInstanceFoldersCannotBeListed) {
  const TempDir home;
  // A regular file under the folder's name makes the listing fail without relying on permissions,
  // which a root user would bypass. Unlike a missing yurnery, this must be an error and not
  // silence.
  write_file(home.path() / "yurnery", "not a directory");
  SessionStartInput input;
  input.stdin_bytes = kClearPayload;
  input.vtl_home = home.path().string();

  const SessionStartResult result = plugin_session_start(input);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the prefix comes from the system and is not compared.
  EXPECT_EQ(
      result.err.rfind(
          "yurn: cannot list instance folders in " + (home.path() / "yurnery").string() + ": ", 0),
      0u)
      << result.err;
  EXPECT_NE(result.err.find("(os error "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("auto-pick"), std::string::npos);
}

TEST(SessionStartTest, ClearFailsWithoutAnyHome) {
  SessionStartInput input;
  input.stdin_bytes = kClearPayload;
  // home is left unassigned as well, so neither place is given; the expected message counts the
  // empty value as not set.
  input.vtl_home = "";

  const SessionStartResult result = plugin_session_start(input);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "yurn: cannot locate the instance home: neither VTL_HOME nor HOME is set\n");
}

}  // namespace
}  // namespace yurn
