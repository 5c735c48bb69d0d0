/*
 * Passes report text to a stream writer; write and flush failures never reach the caller, and only
 * the first is kept, because later ones may merely follow from it.
 */
#include "platform/runner/report_output.hpp"

namespace platform {

ReportOutput::ReportOutput(std::FILE* out) noexcept : out_(out) {}

void ReportOutput::write(std::string_view text) noexcept {
  if (!out_.write(text)) {
    note_error();
  }
  written_ += text.size();
}

void ReportOutput::flush() noexcept {
  if (!out_.flush()) {
    note_error();
  }
}

void ReportOutput::emit(std::string_view text) noexcept {
  write(text);
  flush();
}

void ReportOutput::note_error() noexcept {
  if (!error_) {
    error_ = last_stream_error();
  }
}

}  // namespace platform
