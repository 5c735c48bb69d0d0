#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/core/random.hpp"

namespace platform {
namespace {

TEST(RandomWindowsTest, FillsEveryByteAndDrawsDiffer) {
  // Zero-filled memory stays all zero only if nothing was written; 4 KiB of random bytes all
  // zero has probability 2^-32768.
  std::vector<unsigned char> first(4096, 0);
  std::vector<unsigned char> second(4096, 0);
  fill_random(first.data(), first.size());
  fill_random(second.data(), second.size());
  EXPECT_NE(first, std::vector<unsigned char>(4096, 0));
  EXPECT_NE(first, second);
  // Every byte value turns up among 64 KiB (each is missing with probability about e^-256).
  std::vector<unsigned char> many(65536);
  fill_random(many.data(), many.size());
  std::array<bool, 256> seen{};
  for (const unsigned char byte : many) {
    seen[byte] = true;
  }
  for (int value = 0; value < 256; ++value) {
    EXPECT_TRUE(seen[value]) << value;
  }
  EXPECT_NO_THROW(fill_random(nullptr, 0));
}

}  // namespace
}  // namespace platform
