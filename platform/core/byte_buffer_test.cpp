#include "platform/core/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace platform {
namespace {

using namespace std::literals;

TEST(ByteBufferTest, PrepareAndCommitAddOnlyWhatWasFilled) {
  ByteBuffer buffer("ab\0"sv);
  char* room = buffer.prepare(10);
  ASSERT_GE(buffer.capacity(), 13u);
  EXPECT_EQ(buffer.size(), 3u);
  std::memcpy(room, "cdefg", 5);
  buffer.commit(2);
  buffer.append("xyz");
  EXPECT_EQ(buffer.view(), "ab\0cdxyz"sv);
  buffer.append("");
  EXPECT_EQ(buffer.size(), 8u);
}

// Crosses from malloc into mapped blocks and from doubling into fixed-chunk growth; every byte
// must survive each reallocation.
TEST(ByteBufferTest, ManyAppendsKeepEveryByte) {
  ByteBuffer buffer;
  std::string expected;
  for (int i = 0; expected.size() < (std::size_t{20} << 20); ++i) {
    const std::string piece(static_cast<std::size_t>(4000 + i % 200), static_cast<char>(i));
    buffer.append(piece);
    expected += piece;
  }
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(buffer.view() == expected);
  EXPECT_GE(buffer.capacity(), buffer.size());
}

TEST(ByteBufferTest, MoveLeavesTheSourceEmpty) {
  ByteBuffer source("content");
  const char* const data = source.data();
  ByteBuffer target(std::move(source));
  EXPECT_EQ(target.data(), data);
  EXPECT_EQ(target.view(), "content");
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);

  ByteBuffer other("old content, freed on assignment");
  other = std::move(target);
  EXPECT_EQ(other.view(), "content");
  EXPECT_EQ(target.data(), nullptr);
  EXPECT_EQ(target.capacity(), 0u);
  // The emptied source is usable again.
  target.append("again");
  EXPECT_EQ(target.view(), "again");
}

TEST(ByteBufferTest, TruncateShortensOnly) {
  ByteBuffer buffer("0123456789");
  buffer.truncate(20);
  EXPECT_EQ(buffer.view(), "0123456789");
  buffer.truncate(4);
  EXPECT_EQ(buffer.view(), "0123");
  buffer.append("x");
  EXPECT_EQ(buffer.view(), "0123x");
  buffer.truncate(0);
  EXPECT_TRUE(buffer.empty());
}

TEST(ByteBufferTest, ShrinkToFitKeepsTheContent) {
  ByteBuffer buffer("some bytes");
  ASSERT_GT(buffer.capacity(), buffer.size());
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), buffer.size());
  EXPECT_EQ(buffer.view(), "some bytes");
  buffer.append(" more");
  EXPECT_EQ(buffer.view(), "some bytes more");

  buffer.truncate(0);
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

// A large buffer lives in a mapped block; shrinking it must keep the content whether it stays
// mapped or moves back to a small block, and the buffer must keep working afterwards.
TEST(ByteBufferTest, ShrinkingALargeBufferKeepsTheContent) {
  struct Case {
    const char* name;
    std::size_t kept;
  };
  const Case cases[] = {
      {"stays mapped", (std::size_t{3} << 20) + 5},
      {"moves back to malloc", 1000},
      {"exactly a page", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected(std::size_t{9} << 20, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expected[i] = static_cast<char>(i * 7 + i / 4093);
    }
    ByteBuffer buffer(expected);
    buffer.truncate(c.kept);
    buffer.shrink_to_fit();
    EXPECT_GE(buffer.capacity(), c.kept);
    EXPECT_LT(buffer.capacity(), c.kept + 4096);
    ASSERT_EQ(buffer.size(), c.kept);
    EXPECT_TRUE(buffer.view() == std::string_view(expected).substr(0, c.kept));
    // Grows again from there, across the threshold once more.
    buffer.append(std::string_view(expected).substr(c.kept));
    EXPECT_TRUE(buffer.view() == expected);
  }
}

// Moving a large buffer hands over the mapping itself; the source must not free it.
TEST(ByteBufferTest, MovingALargeBufferHandsOverItsBlock) {
  const std::string content(std::size_t{2} << 20, 'q');
  ByteBuffer source(content);
  const char* const data = source.data();
  ByteBuffer target(std::move(source));
  EXPECT_EQ(target.data(), data);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.capacity(), 0u);

  ByteBuffer assigned(content);
  assigned = std::move(target);
  EXPECT_EQ(assigned.data(), data);
  EXPECT_TRUE(assigned.view() == content);
  assigned = ByteBuffer("small");
  EXPECT_EQ(assigned.view(), "small");
}

// A request no allocation can meet fails at once, before any arithmetic on it can wrap or
// crawl, and the buffer stays as it was.
TEST(ByteBufferTest, ImpossibleRequestThrowsBadAlloc) {
  ByteBuffer buffer("kept");
  EXPECT_THROW(buffer.prepare(static_cast<std::size_t>(PTRDIFF_MAX)), std::bad_alloc);
  EXPECT_THROW(buffer.prepare(SIZE_MAX - 1), std::bad_alloc);
  ByteBuffer empty;
  EXPECT_THROW(empty.prepare(static_cast<std::size_t>(PTRDIFF_MAX) + 1), std::bad_alloc);
  EXPECT_EQ(buffer.view(), "kept");
  EXPECT_EQ(empty.capacity(), 0u);
}

}  // namespace
}  // namespace platform
