#include "platform/core/byte_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/core/byte_buffer_blocks.hpp"

namespace platform {
namespace {

// Buffers double: a large one is a mapping whose untouched pages cost nothing, so doubling
// never means room for twice the bytes, and each growth moves page tables (which with several
// threads in the process means pausing all of them), so the fewer the better.
constexpr std::size_t kMinCapacity = 4096;
// No allocation can be larger; refusing more up front keeps the sums below from wrapping.
constexpr std::size_t kMaxCapacity = PTRDIFF_MAX;
// Blocks from this size up are mapped from the kernel rather than taken from malloc. malloc
// would do much the same, but only while its own threshold says so: once a large block has been
// freed it raises that threshold and serves later ones from its heap, where growing copies
// every byte and freeing keeps the pages. A mapping grows by moving page tables, never by
// copying (where the system can move them: elsewhere growth copies, as malloc's would), and its
// pages go back the moment it is freed. Starting at the size of a huge page,
// and doubling from there, keeps every mapping aligned to huge pages, so that filling one takes
// a page fault per 2 MiB instead of one per 4 KiB (on some virtual machines a fault costs
// microseconds, more than copying the page's bytes).
constexpr std::size_t kMapThreshold = std::size_t{2} << 20;

// Called only with needed <= kMaxCapacity.
std::size_t grown_capacity(std::size_t current, std::size_t needed) noexcept {
  std::size_t next = current < kMinCapacity ? kMinCapacity : current;
  while (next < needed && next <= kMaxCapacity / 2) {
    next *= 2;
  }
  return next < needed ? needed : next;
}

bool is_mapped(std::size_t capacity) noexcept {
  return capacity >= kMapThreshold;
}

}  // namespace

ByteBuffer::ByteBuffer(std::string_view bytes) {
  append(bytes);
}

ByteBuffer::~ByteBuffer() {
  release();
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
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
    if (!reallocate(grown_capacity(capacity_, size_ + count))) {
      throw std::bad_alloc();
    }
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
  if (size_ == 0) {
    release();
    return;
  }
  if (size_ < capacity_) {
    // Failing to shrink only keeps capacity that is not needed.
    static_cast<void>(reallocate(size_));
  }
}

bool ByteBuffer::reallocate(std::size_t capacity) noexcept {
  if (is_mapped(capacity)) {
    const std::size_t page = detail::page_size();
    if (capacity > kMaxCapacity - page) {
      return false;
    }
    capacity = (capacity + page - 1) / page * page;
    if (capacity == capacity_) {
      return true;
    }
    char* block = nullptr;
    if (is_mapped(capacity_)) {
      block = detail::remap_block(data_, capacity_, capacity);
    } else {
      // Crossing into mapped blocks copies at most one threshold's worth, once.
      block = detail::map_block(capacity);
      if (block != nullptr && size_ != 0) {
        std::memcpy(block, data_, size_);
      }
      if (block != nullptr) {
        std::free(data_);
      }
    }
    if (block == nullptr) {
      return false;
    }
    data_ = block;
    capacity_ = capacity;
    return true;
  }
  if (is_mapped(capacity_)) {
    // Shrinking out of a mapped block into one from malloc (only shrink_to_fit gets here).
    void* block = std::malloc(capacity);
    if (block == nullptr) {
      return false;
    }
    std::memcpy(block, data_, size_ < capacity ? size_ : capacity);
    detail::unmap_block(data_, capacity_);
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
    return true;
  }
  void* block = std::realloc(data_, capacity);
  if (block == nullptr) {
    return false;
  }
  data_ = static_cast<char*>(block);
  capacity_ = capacity;
  return true;
}

void ByteBuffer::release() noexcept {
  if (is_mapped(capacity_)) {
    detail::unmap_block(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace platform
