#pragma once

// How every backend gathers one output of a child in memory, read by read: where the next read
// goes, how much it may take, and what happens when memory runs out. Internal to the backends.

#include <cstddef>
#include <optional>
#include <span>

#include "platform/core/byte_buffer.hpp"
#include "platform/core/utf8.hpp"

namespace platform::detail {

// One output of a child as its reader left it.
struct Drained {
  ByteBuffer bytes;
  // How much of `bytes` is well-formed UTF-8, checked read by read.
  std::size_t valid_utf8 = 0;
  // Set when memory ran out: how many bytes were held at that moment. They were let go, and the
  // rest of the stream was read and thrown away.
  std::optional<std::size_t> out_of_memory_after;
};

// The bytes of one output while it is read. A stream that fails part way is dropped whole: a
// silently truncated capture would pass for the child's complete output. So is one that outgrows
// the memory we can have, but that is said (Drained::out_of_memory_after) and the reads go on
// into a scratch area, so that the child is not ended by a closed pipe for a fault of ours.
// Stays where it was made while a read into room() is under way.
class OutputCapture {
 public:
  // Reads start at what a small output needs and double while they come back full, up to what
  // a pipe holds: kLargestRead is also the size both backends give their pipes, and how large
  // an output grows before the POSIX backend gives it a reader thread of its own.
  static constexpr std::size_t kFirstRead = std::size_t{16} << 10;
  static constexpr std::size_t kLargestRead = std::size_t{1} << 20;

  OutputCapture() = default;
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Where the next read goes and how much it may take: the free end of the buffer, or once
  // memory has run out the scratch area.
  std::span<char> room() noexcept;
  // The read into the last room() brought `got` bytes.
  void commit(std::size_t got) noexcept;
  // The stream failed: what it brought is dropped.
  void fail() noexcept;

  // Bytes held so far.
  std::size_t size() const noexcept { return drained_.bytes.size(); }
  // Memory ran out: reads are thrown away.
  bool discarding() const noexcept { return discarding_; }

  // What was read; the capture is spent.
  Drained finish() noexcept;

 private:
  static constexpr std::size_t kScratch = std::size_t{16} << 10;

  Drained drained_;
  Utf8PrefixCheck check_;
  std::size_t chunk_ = kFirstRead;
  bool discarding_ = false;
  bool failed_ = false;
  // Where reads go once memory has run out.
  char scratch_[kScratch];
};

}  // namespace platform::detail
