#include "byte_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// Small buffers double; past a few MiB the buffer grows by fixed chunks, so a large capture
// never needs room for twice its size and pages are touched only as they are filled.
constexpr std::size_t kMinCapacity = 4096;
constexpr std::size_t kChunk = std::size_t{8} << 20;
// No allocation can be larger; refusing more up front keeps the sums below from wrapping.
constexpr std::size_t kMaxCapacity = PTRDIFF_MAX;

// Called only with needed <= kMaxCapacity.
std::size_t grown_capacity(std::size_t current, std::size_t needed) noexcept {
  std::size_t next = current < kMinCapacity ? kMinCapacity : current;
  while (next < needed && next < kChunk) {
    next *= 2;
  }
  if (next < needed) {
    // All the chunks at once: stepping one chunk at a time would take ages for a huge request.
    next += (needed - next + kChunk - 1) / kChunk * kChunk;
  }
  return next;
}

}  // namespace

ByteBuffer::ByteBuffer(std::string_view bytes) {
  append(bytes);
}

ByteBuffer::~ByteBuffer() {
  std::free(data_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

char* ByteBuffer::prepare(std::size_t count) {
  if (count > capacity_ - size_) {
    if (count > kMaxCapacity - size_) {
      throw std::bad_alloc();
    }
    const std::size_t capacity = grown_capacity(capacity_, size_ + count);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) {
      throw std::bad_alloc();
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  return data_ + size_;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  char* out = prepare(bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  commit(bytes.size());
}

void ByteBuffer::truncate(std::size_t count) noexcept {
  if (count < size_) {
    size_ = count;
  }
}

void ByteBuffer::shrink_to_fit() noexcept {
  if (size_ == capacity_) {
    return;
  }
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  if (void* shrunk = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(shrunk);
    capacity_ = size_;
  }
}

}  // namespace platform
