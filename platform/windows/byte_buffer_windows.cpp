#include <windows.h>

#include <cstring>

#include "platform/core/byte_buffer_blocks.hpp"

namespace platform::detail {

std::size_t page_size() noexcept {
  SYSTEM_INFO information;
  ::GetSystemInfo(&information);
  return information.dwPageSize;
}

char* map_block(std::size_t size) noexcept {
  // Committed pages cost nothing until first touched, and come zero-filled. Large pages would
  // need a privilege that ordinary users lack, so none are asked for.
  return static_cast<char*>(
      ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

char* remap_block(char* data, std::size_t old_size, std::size_t new_size) noexcept {
  // Windows cannot move pages to a new address, so the bytes are copied; with the buffer's
  // doubling that is still at most about as many bytes again as the buffer ends up holding.
  char* block = map_block(new_size);
  if (block == nullptr) {
    return nullptr;
  }
  std::memcpy(block, data, old_size < new_size ? old_size : new_size);
  unmap_block(data, old_size);
  return block;
}

void unmap_block(char* data, std::size_t /*size*/) noexcept {
  // Fails only for an address that is not a block of ours, which the buffer never passes; there
  // is nothing a destructor could do about it anyway.
  static_cast<void>(::VirtualFree(data, 0, MEM_RELEASE));
}

}  // namespace platform::detail
