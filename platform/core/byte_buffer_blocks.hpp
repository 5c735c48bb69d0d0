#pragma once

#include <cstddef>

// Large ByteBuffer blocks, taken straight from the kernel; each backend defines these. Internal
// to byte_buffer.cpp.
namespace platform::detail {

// The granularity of mapped blocks; every mapped size below is a multiple of it.
std::size_t page_size() noexcept;

// A fresh zero-filled block of `size` bytes, asked for huge pages, or nullptr when the kernel
// refuses.
char* map_block(std::size_t size) noexcept;

// The block at `data` resized from `old_size` to `new_size`, possibly moved: its pages kept
// without copying where the system can move them, else copied into a new block; nullptr (and
// the block left as it was) when the kernel refuses.
char* remap_block(char* data, std::size_t old_size, std::size_t new_size) noexcept;

// Gives a block back to the kernel at once.
void unmap_block(char* data, std::size_t size) noexcept;

}  // namespace platform::detail
