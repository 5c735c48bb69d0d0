/*
 * Checks the record of a live session, first as the text that live_session_record builds from its
 * arguments, then as the files that write_live_session puts below a home. The file tests compare
 * info.json with the builder's output, so they rely on the exact texts checked first.
 */
#include "support/live_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/core/file_system.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/runner/case_failure.hpp"

namespace {

const std::string kSession = "00000000-0000-4000-8000-000000000000";

TEST(LiveSessionRecord, IsTheExactCompactRecord) {
  EXPECT_EQ(suite::live_session_record("phase33-test-clear", kSession, 4242, 4242),
            R"({"yurn_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT",)"
            R"("mode":"listen","pid":4242,"session_id":"00000000-0000-4000-8000-000000000000",)"
            R"("state":"live","parent_pid":4242})");
}

TEST(LiveSessionRecord, EscapesIdentifiersSoAReaderGetsThemBack) {
  // The quote, the backslash, the newline and the control byte 0x1b are escaped, while the slash
  // and the two UTF-8 bytes of the accented letter pass unchanged. The parent pid is 2^32, which a
  // 32-bit field would turn into 0.
  EXPECT_EQ(suite::live_session_record("a/b\xC3\xA9", "q\"b\\n\n\x1b", 1, 4294967296ULL),
            "{\"yurn_id\":\"a/b\xC3\xA9\",\"started\":\"2026-05-16 00:00:00 PDT\","
            "\"mode\":\"listen\",\"pid\":1,\"session_id\":\"q\\\"b\\\\n\\n\\u001b\","
            "\"state\":\"live\",\"parent_pid\":4294967296}");
}

class WriteLiveSession : public testing::Test {
 protected:
  platform::TempDir home_ = platform::TempDir::create();
  // Built from home_, so it must stay declared after it.
  std::string folder_ = home_.path() + "/yurnery/phase33-test-clear";
};

TEST_F(WriteLiveSession, CreatesBothFoldersTheEmptyMarkerAndTheRecordOfThisProcess) {
  suite::write_live_session(home_.path(), "phase33-test-clear", kSession);
  EXPECT_EQ(platform::read_file(folder_ + "/ready"), "");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(platform::read_file(folder_ + "/info.json"),
            suite::live_session_record("phase33-test-clear", kSession, ::getpid(), ::getpid()));
  // Checks the pid without the builder. The opening quote keeps "parent_pid" from matching, and
  // the comma keeps 42 from matching 421.
  EXPECT_NE(platform::read_file(folder_ + "/info.json").find("\"pid\":" + pid + ","),
            std::string::npos);
}

TEST_F(WriteLiveSession, ASecondCallReplacesTheRecordWhole) {
  suite::write_live_session(home_.path(), "phase33-test-clear", "a-much-longer-session-identifier");
  suite::write_live_session(home_.path(), "phase33-test-clear", kSession);
  EXPECT_EQ(platform::read_file(folder_ + "/ready"), "");
  // Compares the whole file, so a record appended to the first one would fail.
  EXPECT_EQ(platform::read_file(folder_ + "/info.json"),
            suite::live_session_record("phase33-test-clear", kSession, ::getpid(), ::getpid()));
}

TEST_F(WriteLiveSession, FailsAsAnUnexpectedErrorNamingThePath) {
  // A file where the yurnery folder should be.
  platform::write_file(home_.path() + "/yurnery", "not a folder");
  try {
    suite::write_live_session(home_.path(), "phase33-test-clear", kSession);
    FAIL() << "no failure";
  } catch (const platform::CaseFailure& failure) {
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(failure.message().rfind("unexpected error: ", 0), 0u) << failure.message();
    EXPECT_NE(failure.message().find(home_.path() + "/yurnery"), std::string::npos)
        << failure.message();
  }
}

}  // namespace
