#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Whether `path` names the very file that `stream` writes to (the same device and file, however
// reached: a link, /dev/stdout, another spelling). False when either cannot be looked at, such
// as a path that does not exist yet or a stream without a descriptor, and for a character device
// (/dev/null, a terminal), which many writers share without overwriting each other.
bool is_same_file(std::FILE* stream, const std::string& path) noexcept;

}  // namespace platform
