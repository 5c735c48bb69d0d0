#include "platform/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

TEST(ErrorKindFromErrno, MapsEachSystemErrorToItsKind) {
  struct Case {
    int errno_value;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermissionDenied},
      {EPERM, ErrorKind::kPermissionDenied},
      {EEXIST, ErrorKind::kAlreadyExists},
      {EADDRINUSE, ErrorKind::kAddressInUse},
      {EINVAL, ErrorKind::kInvalidInput},
      {ETIMEDOUT, ErrorKind::kTimedOut},
      {ENOMEM, ErrorKind::kOutOfMemory},
      // A system call cut short by a signal is an ordinary failure of that call: only the run's
      // own interrupt may drop the words that say which step failed.
      {EINTR, ErrorKind::kOther},
      {EIO, ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kind_from_errno(c.errno_value), c.kind) << c.errno_value;
  }
}

TEST(ErrorMessage, NamesTheStepThePathTheKindAndTheSystemsReason) {
  EXPECT_EQ(std::string(Error::from_errno(EINTR, "wait for", "/bin/tool").what()),
            "wait for /bin/tool: other error: Interrupted system call (os error 4)");
  EXPECT_EQ(std::string(Error(ErrorKind::kOutOfMemory, "capture standard output of", "/t",
                              "no memory left after holding 5 bytes")
                            .what()),
            "capture standard output of /t: out of memory: no memory left after holding 5 bytes");
  EXPECT_EQ(std::string(Error(ErrorKind::kInterrupted, "run", {}, "interrupted by SIGINT").what()),
            "run: interrupted: interrupted by SIGINT");
}

}  // namespace
}  // namespace platform
