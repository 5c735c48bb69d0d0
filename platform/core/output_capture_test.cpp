#include "platform/core/output_capture.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::detail {
namespace {

// Copies `bytes` into the capture as one read would.
void read_into(OutputCapture& capture, std::string_view bytes) {
  const std::span<char> room = capture.room();
  ASSERT_GE(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  capture.commit(bytes.size());
}

TEST(OutputCapture, ReadsDoubleWhileTheyComeBackFullUpToWhatAPipeHolds) {
  OutputCapture capture;
  std::size_t expected = OutputCapture::kFirstRead;
  EXPECT_EQ(capture.room().size(), expected);
  // A read that does not fill its room leaves the next one as large.
  capture.commit(1);
  EXPECT_EQ(capture.room().size(), expected);
  for (int i = 0; i < 12; ++i) {
    capture.commit(capture.room().size());
    expected = std::min(expected * 2, OutputCapture::kLargestRead);
    EXPECT_EQ(capture.room().size(), expected) << "after full read " << i;
  }
  EXPECT_EQ(expected, OutputCapture::kLargestRead);
}

TEST(OutputCapture, KeepsWhatArrivedWithItsWellFormedPrefix) {
  OutputCapture capture;
  read_into(capture, "caf\xC3");
  read_into(capture, "\xA9 ok \xFF tail");
  const Drained drained = capture.finish();
  EXPECT_EQ(drained.bytes.view(), "caf\xC3\xA9 ok \xFF tail");
  EXPECT_EQ(drained.valid_utf8, 9u);
  EXPECT_FALSE(drained.out_of_memory_after);
}

TEST(OutputCapture, AStreamThatFailsPartWayIsDroppedWhole) {
  OutputCapture capture;
  read_into(capture, "part of the output");
  capture.fail();
  const Drained drained = capture.finish();
  // A truncated capture would pass for the child's whole output.
  EXPECT_EQ(drained.bytes.view(), "");
  EXPECT_EQ(drained.valid_utf8, 0u);
}

}  // namespace
}  // namespace platform::detail
