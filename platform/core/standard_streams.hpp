#pragma once

#include <string>

namespace platform {

// Makes the process's standard output and standard error pass bytes through as they are: the
// reports carry messages byte for byte, CR LF and all. On Windows the C runtime starts them in
// text mode, which writes each line feed as CR LF; on POSIX there is no such mode. A stream
// without a descriptor (a program without a console) is left as it is: it writes nowhere.
void write_standard_streams_as_bytes() noexcept;

// Why a write or flush to a C stream failed, as read right after it failed. A plain value; the
// default one stands for no failure.
struct StreamError {
  // The errno value the C runtime left.
  int errno_value = 0;
  // The system's own code behind it where errno says too little: on Windows the C runtime turns
  // most failures of WriteFile into EINVAL and leaves the reason in GetLastError(). 0 on POSIX.
  unsigned long system_code = 0;

  // Whether a write failed at all.
  explicit operator bool() const noexcept { return errno_value != 0; }
};

// The cause of the write or flush to a C stream that has just failed; call it at once, before
// anything else can change errno or the thread's last error. EIO when the C runtime set no errno.
StreamError last_stream_error() noexcept;

// Whether `error` means that the stream's reader has gone (a pipe whose reading end is closed):
// EPIPE on POSIX; on Windows also the C runtime's EINVAL for a pipe that is closing or broken.
bool stream_reader_gone(const StreamError& error) noexcept;

// The system's description of `error`, for messages: strerror's text on POSIX; on Windows the
// system's text for the code behind the C runtime's EINVAL, with its number. On POSIX, a write
// that failed for a bad descriptor while standard output was closed at the process's start adds
// "(standard output was closed when the suite started)"; the closed stream itself got /dev/null,
// so that no descriptor opened later took its number.
std::string describe_stream_error(const StreamError& error);

}  // namespace platform
