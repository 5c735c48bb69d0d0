#include "platform/core/byte_buffer_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform::detail {

std::size_t page_size() noexcept {
  const long size = ::sysconf(_SC_PAGESIZE);
  // POSIX requires the page size to be known; 4 KiB is the only sane guess should it not be.
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

char* map_block(std::size_t size) noexcept {
  // MAP_ANONYMOUS is POSIX only since 2024, but Linux, macOS and the BSDs have long had it.
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    return nullptr;
  }
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: huge pages where the system offers them on request; only a hint, so a refusal (no
  // such support) leaves ordinary pages and no error.
  static_cast<void>(::madvise(block, size, MADV_HUGEPAGE));
#endif
  return static_cast<char*>(block);
}

char* remap_block(char* data, std::size_t old_size, std::size_t new_size) noexcept {
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: mremap moves the pages instead of copying them. Should it be refused (a sandbox that
  // denies it, or no room for the block where it could move it), copying may still work.
  void* moved = ::mremap(data, old_size, new_size, MREMAP_MAYMOVE);
  if (moved != MAP_FAILED) {
    return static_cast<char*>(moved);
  }
#endif
  // No call moves pages elsewhere (macOS and the BSDs have no mremap): a new block, the bytes
  // copied over, and the old block given back.
  char* block = map_block(new_size);
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, data, std::min(old_size, new_size));
  unmap_block(data, old_size);
  return block;
}

void unmap_block(char* data, std::size_t size) noexcept {
  // Fails only for a range that is not a mapping of ours, which the buffer never passes; there
  // is nothing a destructor could do about it anyway.
  static_cast<void>(::munmap(data, size));
}

}  // namespace platform::detail
