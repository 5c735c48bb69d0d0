/*
 * Gathers a stream by alternating room(), which offers space, with commit(), which records how
 * much of it was filled, until finish() moves the result out.
 */
#include "platform/core/output_capture.hpp"

#include <new>
#include <utility>

namespace platform::detail {

std::span<char> OutputCapture::room() noexcept {
  if (!discarding_) {
    try {
      return {drained_.bytes.prepare(chunk_), chunk_};
    } catch (const std::bad_alloc&) {
      // Noted before the buffer is replaced, which loses the size.
      drained_.out_of_memory_after = drained_.bytes.size();
      drained_.bytes = ByteBuffer();
      discarding_ = true;
    }
  }
  return {scratch_, kScratch};
}

void OutputCapture::commit(std::size_t got) noexcept {
  if (got == 0 || discarding_) {
    return;
  }
  drained_.bytes.commit(got);
  check_.update(drained_.bytes.view());
  // A full read means more was waiting: the next one takes more at once.
  if (got == chunk_ && chunk_ < kLargestRead) {
    chunk_ *= 2;
  }
}

void OutputCapture::fail() noexcept {
  failed_ = true;
  drained_.bytes = ByteBuffer();
}

Drained OutputCapture::finish() noexcept {
  drained_.bytes.shrink_to_fit();
  // check_ still counts bytes that were dropped, so its result holds only for a stream kept whole.
  drained_.valid_utf8 = (discarding_ || failed_) ? 0 : check_.valid();
  return std::move(drained_);
}

}  // namespace platform::detail
