/*
 * Checks the mapping from Win32 codes to kinds, the full message of an Error built from a code,
 * and the fallback for a code the system cannot describe.
 */
#include "platform/windows/win32_error.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace platform::windows {
namespace {

TEST(Win32ErrorTest, CodesMapToTheirKinds) {
  // ERROR_BROKEN_PIPE has no case of its own in the switch, so it covers the default branch.
  const std::pair<unsigned long, ErrorKind> cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::kNotFound},
      {ERROR_PATH_NOT_FOUND, ErrorKind::kNotFound},
      {ERROR_ACCESS_DENIED, ErrorKind::kPermissionDenied},
      {ERROR_SHARING_VIOLATION, ErrorKind::kPermissionDenied},
      {ERROR_ALREADY_EXISTS, ErrorKind::kAlreadyExists},
      {ERROR_FILE_EXISTS, ErrorKind::kAlreadyExists},
      {10048, ErrorKind::kAddressInUse},
      {ERROR_INVALID_PARAMETER, ErrorKind::kInvalidInput},
      {ERROR_INVALID_NAME, ErrorKind::kInvalidInput},
      {WAIT_TIMEOUT, ErrorKind::kTimedOut},
      {ERROR_NOT_ENOUGH_MEMORY, ErrorKind::kOutOfMemory},
      {ERROR_OUTOFMEMORY, ErrorKind::kOutOfMemory},
      {ERROR_BROKEN_PIPE, ErrorKind::kOther},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(kind_from_win32_error(code), kind) << code;
  }
}

TEST(Win32ErrorTest, ErrorCarriesOperationPathKindTextAndCode) {
  const Error error = win32_error(ERROR_FILE_NOT_FOUND, "open file", "C:\\no\\such");
  EXPECT_EQ(error.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(error.os_code(), ERROR_FILE_NOT_FOUND);
  // The expected text comes from win32_error_text itself because the wording varies with the
  // system's language; the checks that follow pin down only its shape.
  const std::string text = win32_error_text(ERROR_FILE_NOT_FOUND);
  // The system's own words, in whatever language it speaks, trimmed to fit in a sentence.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_EQ(error.reason(), text);
  // ERROR_FILE_NOT_FOUND is 2, hence the number at the end.
  EXPECT_EQ(std::string(error.what()),
            "open file C:\\no\\such: not found: " + text + " (os error 2)");
}

TEST(Win32ErrorTest, ACodeWithoutADescriptionIsStillNamed) {
  // Customer-defined codes (bit 29) are never the system's.
  constexpr unsigned long kNoSuchCode = 0x2000BEEF;
  // FormatMessageW finds nothing for this code, so the fallback names it in decimal: "unknown
  // error 536919791".
  EXPECT_EQ(win32_error_text(kNoSuchCode), "unknown error " + std::to_string(kNoSuchCode));
}

}  // namespace
}  // namespace platform::windows
