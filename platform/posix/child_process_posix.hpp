#pragma once

#include "platform/core/child_process.hpp"

namespace platform::posix {

// Decodes a wait() status word.
ExitStatus exit_status_from_wait(int status) noexcept;

// How run_captured starts a child. Either way the child runs in a session of its own, without
// a controlling terminal, as the leader of its process group.
enum class StartMethod {
  // posix_spawn where it can start a session and says when exec failed (not under qemu-user,
  // which runs glibc's as a plain fork); fork with an error pipe elsewhere.
  kAuto,
  // posix_spawn, whatever it can say.
  kSpawn,
  // fork, the child reporting through a close-on-exec pipe why exec failed.
  kForkWithErrorPipe,
};

// Sets how children are started from now on (kAuto until set); for tests of each way.
void set_start_method(StartMethod method) noexcept;

}  // namespace platform::posix
