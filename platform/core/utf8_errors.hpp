#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/core/byte_buffer.hpp"

namespace platform::detail {

// The maximal ill-formed subparts of a text, in order, each as its position and length (1 to 3).
class Utf8ErrorList {
 public:
  // Makes room for `count` entries at once, so that a long list is not moved as it grows.
  void reserve(std::size_t count) { entries_.prepare(count * sizeof(std::uint64_t)); }

  // Lists the subpart of `length` bytes at `position`.
  void push(std::size_t position, std::size_t length) {
    const std::uint64_t entry = entry_of(position, length);
    // Room reserved ahead is taken without another call into the buffer.
    char* room = entries_.capacity() - entries_.size() >= sizeof entry
                     ? entries_.data() + entries_.size()
                     : entries_.prepare(sizeof entry);
    std::memcpy(room, &entry, sizeof entry);
    entries_.commit(sizeof entry);
  }

  // Where at least `count` more entries can be written, to be counted with added().
  char* room(std::size_t count) {
    const std::size_t bytes = count * sizeof(std::uint64_t);
    return entries_.capacity() - entries_.size() >= bytes ? entries_.data() + entries_.size()
                                                          : entries_.prepare(bytes);
  }
  // Counts `count` entries written at room() as listed.
  void added(std::size_t count) noexcept { entries_.commit(count * sizeof(std::uint64_t)); }

  // An entry as room() takes it.
  static std::uint64_t entry_of(std::size_t position, std::size_t length) noexcept {
    const std::uint64_t wide = position;
    return wide << 2 | length;
  }

  std::size_t size() const noexcept { return entries_.size() / sizeof(std::uint64_t); }
  // Each entry was made from a std::size_t position, so it fits one again (std::size_t is
  // std::uint64_t on every target we build for, where a cast would be one to the same type).
  std::size_t position(std::size_t index) const noexcept { return entry(index) >> 2; }
  std::size_t length(std::size_t index) const noexcept { return entry(index) & 3; }

 private:
  // Each entry is the position shifted left by two with the length in the low bits. Kept in a
  // ByteBuffer rather than a std::vector: for text with an error every few bytes the list runs
  // to many MiB, and a ByteBuffer takes a block that large straight from the kernel, where it
  // costs fewer page faults and goes back as soon as it is freed.
  std::uint64_t entry(std::size_t index) const noexcept {
    std::uint64_t value;
    std::memcpy(&value, entries_.data() + index * sizeof value, sizeof value);
    return value;
  }

  ByteBuffer entries_;
};

// Lists in `errors` the maximal ill-formed subparts of `bytes` after its first `valid` bytes,
// which the caller found well-formed, and returns how many bytes replacing each of them by
// U+FFFD adds. Stops once the list holds more than `max_errors`, the count then partial.
std::size_t find_utf8_errors(std::string_view bytes, std::size_t valid, std::size_t max_errors,
                             Utf8ErrorList& errors);

}  // namespace platform::detail
