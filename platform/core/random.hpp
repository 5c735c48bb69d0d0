#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes at `out` from the operating system's random source, which needs no
// seeding and no state of ours, so that threads and separate runs draw independently.
// Throws Error.
void fill_random(void* out, std::size_t size);

}  // namespace platform
