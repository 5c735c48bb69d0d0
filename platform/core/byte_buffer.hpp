#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Owned, growable bytes: small ones on malloc, large ones mapped from the kernel, so that a
// large capture grows by moving whole pages instead of being copied into a buffer twice its
// size, and gives its memory back as soon as it is freed. Copying is deleted; a move leaves the
// source empty.
class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  explicit ByteBuffer(std::string_view bytes);
  ~ByteBuffer();

  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // Makes room for at least `count` more bytes after size() and returns where they start.
  // The new bytes are not initialised; commit() says how many of them were filled.
  // Throws std::bad_alloc.
  char* prepare(std::size_t count);

  // Counts `count` bytes after size(), filled through prepare(), as part of the buffer.
  void commit(std::size_t count) noexcept { size_ += count; }

  // Appends bytes. Throws std::bad_alloc.
  void append(std::string_view bytes);

  // Shortens the buffer to `count` bytes (count <= size()).
  void truncate(std::size_t count) noexcept;

  // Returns unused capacity to the allocator (a large buffer keeps up to a page of it).
  void shrink_to_fit() noexcept;

 private:
  // Moves the bytes to a block of at least `capacity` (>= size()) bytes; false, with the buffer
  // unchanged, when no memory could be had.
  bool reallocate(std::size_t capacity) noexcept;
  // Frees the block and leaves the buffer empty.
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace platform
