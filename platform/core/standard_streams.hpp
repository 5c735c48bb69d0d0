#pragma once

namespace platform {

// Makes the process's standard output and standard error pass bytes through as they are: the
// reports carry messages byte for byte, CR LF and all. On Windows the C runtime starts them in
// text mode, which writes each line feed as CR LF; on POSIX there is no such mode. A stream
// without a descriptor (a program without a console) is left as it is: it writes nowhere.
void write_standard_streams_as_bytes() noexcept;

}  // namespace platform
