/*
 * Copies the argument vector into owned strings, ending at `argc` or at an earlier null pointer.
 */
#include "platform/core/process_arguments.hpp"

namespace platform {

std::vector<std::string> process_arguments(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
    words.emplace_back(argv[i]);
  }
  return words;
}

}  // namespace platform
