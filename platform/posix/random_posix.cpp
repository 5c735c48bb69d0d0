#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/error.hpp"
#include "platform/core/random.hpp"
#include "platform/posix/file_descriptor.hpp"

#if defined(APICK_LINUX_FAST_PATHS)
#include <sys/random.h>  // Linux: getrandom

#include "platform/posix/linux_fast_path.hpp"
#endif

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || \
    defined(__DragonFly__)
#define APICK_HAVE_ARC4RANDOM_BUF 1
#endif

namespace platform {
namespace {

#if !defined(APICK_HAVE_ARC4RANDOM_BUF)
// The system's generator through its device, which every POSIX system we know of has although
// POSIX does not name it.
void read_random_device(unsigned char* next, std::size_t size) {
  constexpr const char* kDevice = "/dev/urandom";
  const FileDescriptor device(::open(kDevice, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!device.valid()) {
    throw Error::from_errno(errno, "open", kDevice);
  }
  struct stat status {};
  if (::fstat(device.get(), &status) != 0) {
    throw Error::from_errno(errno, "inspect", kDevice);
  }
  // A plain file in the device's place (a chroot set up by hand, say) would hand every run the
  // same bytes, and with them the same names.
  if (!S_ISCHR(status.st_mode)) {
    throw Error(ErrorKind::kOther, "read random bytes from", kDevice, "not a character device");
  }
  while (size > 0) {
    const ssize_t count = ::read(device.get(), next, size);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw Error::from_errno(errno, "read random bytes from", kDevice);
    }
    if (count == 0) {
      throw Error(ErrorKind::kOther, "read random bytes from", kDevice, "unexpected end of file");
    }
    next += count;
    size -= static_cast<std::size_t>(count);
  }
}
#endif

}  // namespace

void fill_random(void* out, std::size_t size) {
  auto* next = static_cast<unsigned char*>(out);
#if defined(APICK_HAVE_ARC4RANDOM_BUF)
  // macOS, the BSDs: arc4random_buf draws from the kernel's generator, needs no descriptor and
  // cannot fail.
  ::arc4random_buf(next, size);
#else
#if defined(APICK_LINUX_FAST_PATHS)
  // Linux: getrandom needs no descriptor. Large requests may be filled in part, and a signal may
  // interrupt a wait for entropy.
  while (size > 0) {
    const ssize_t count = ::getrandom(next, size, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (posix::linux_call_unavailable(errno)) {
        break;
      }
      throw Error::from_errno(errno, "read random bytes");
    }
    next += count;
    size -= static_cast<std::size_t>(count);
  }
  if (size == 0) {
    return;
  }
#endif
  read_random_device(next, size);
#endif
}

}  // namespace platform
