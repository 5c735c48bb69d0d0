#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/core/owned_file.hpp"
#include "platform/core/standard_streams.hpp"
#include "platform/core/temp_dir.hpp"
#include "platform/runner/report_output.hpp"

namespace platform {

// A file that a report (JUnit's) keeps its written parts in until the run is over, in a
// temporary directory of its own. On POSIX the directory goes at once, the open file with it, so
// that not even a killed run leaves it on disk; elsewhere it goes with this object.
class SpillFile {
 public:
  // Creates the file NAME, empty, for reading and writing; throws Error naming it when it cannot.
  explicit SpillFile(std::string_view name);

  // The file's stream, for writing.
  ReportOutput& out() noexcept { return *out_; }
  const ReportOutput& out() const noexcept { return *out_; }
  // The file itself, for reading back and seeking.
  std::FILE* file() const noexcept { return file_.get(); }

 private:
  TempDir dir_;
  OwnedFile file_;
  std::optional<ReportOutput> out_;
};

// Copies `length` bytes of `from`, read from where it stands, to `to`. False, with `from`'s
// error in `error`, when they cannot be read back.
bool copy_bytes(std::FILE* from, std::uint64_t length, ReportOutput& to, StreamError& error);

}  // namespace platform
