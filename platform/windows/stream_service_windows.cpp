// Serving a child's standard streams on Windows. Anonymous pipes cannot be overlapped, so the
// streams are named pipes of ours, and one thread, the case's own, serves the input, both
// outputs, the child's exit and the stop event with overlapped I/O and one wait for all of them.

#include "platform/windows/stream_service_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/random.hpp"
#include "platform/windows/win32_error.hpp"

namespace platform::windows {
namespace {

// A pipe holds what one read takes at most before a writer waits: a chatty child then writes on
// while we copy, and each of our reads takes more at once.
constexpr DWORD kPipeSize = static_cast<DWORD>(detail::OutputCapture::kLargestRead);

using detail::Deadline;

// Milliseconds until `deadline` for a wait (INFINITE without one), at most a minute at once;
// nullopt once it has passed.
std::optional<DWORD> wait_timeout(Deadline deadline) {
  if (!deadline) {
    return INFINITE;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return std::nullopt;
  }
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

}  // namespace

// A manual-reset event, unset.
UniqueHandle make_event(const std::string& program) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    throw win32_error(::GetLastError(), "create an event for", program);
  }
  return event;
}

// Anonymous pipes cannot be overlapped, so each is a named pipe with a random name and room for
// one client, which we open right away: no one else can open it then, and should someone have
// opened it first, our open fails rather than leave them our child's stream.
ChildPipe make_child_pipe(Direction direction, const std::string& program) {
  const bool to_child = direction == Direction::kToChild;
  for (int attempt = 0;; ++attempt) {
    unsigned char random[16];
    fill_random(random, sizeof random);
    std::wstring name = L"\\\\.\\pipe\\apick-" + std::to_wstring(::GetCurrentProcessId()) + L'-';
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    for (const unsigned char byte : random) {
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
    ChildPipe pipe;
    pipe.ours = UniqueHandle(::CreateNamedPipeW(
        name.c_str(),
        (to_child ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeSize,
        kPipeSize, 0, nullptr));
    if (!pipe.ours.valid()) {
      const DWORD error = ::GetLastError();
      // Someone holds that name already (by chance, or to catch our output): draw another.
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) && attempt < 8) {
        continue;
      }
      throw win32_error(error, "create a pipe for", program);
    }
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    // The attribute access lets the child ask about its pipe and change its mode, as it could
    // with an anonymous pipe's end.
    pipe.theirs = UniqueHandle(::CreateFileW(
        name.c_str(),
        to_child ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
        &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pipe.theirs.valid()) {
      throw win32_error(::GetLastError(), "open a pipe for", program);
    }
    return pipe;
  }
}

InputFeed::InputFeed(UniqueHandle pipe, std::string_view payload, const std::string& program)
    : pipe_(std::move(pipe)), rest_(payload), event_(make_event(program)) {
  overlapped_.hEvent = event_.get();
  if (rest_.empty()) {
    pipe_.close();
  }
}

void InputFeed::serve() noexcept {
  while (open()) {
    if (pending_) {
      DWORD written = 0;
      if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &written, FALSE)) {
        if (::GetLastError() == ERROR_IO_INCOMPLETE) {
          return;
        }
        pending_ = false;
        pipe_.close();
        return;
      }
      pending_ = false;
      rest_.remove_prefix(written);
      if (rest_.empty()) {
        pipe_.close();
        return;
      }
    }
    // A write larger than the pipe waits until the child has read all but what fits.
    const auto size = static_cast<DWORD>(std::min<std::size_t>(rest_.size(), kPipeSize));
    if (!::WriteFile(pipe_.get(), rest_.data(), size, nullptr, &overlapped_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      // ERROR_NO_DATA or ERROR_BROKEN_PIPE: the child closed its input or exited.
      pipe_.close();
      return;
    }
    // Done at once or not: the result is taken above, where the event is set either way.
    pending_ = true;
  }
}

void InputFeed::stop() noexcept {
  if (pending_) {
    static_cast<void>(::CancelIoEx(pipe_.get(), &overlapped_));
    DWORD written = 0;
    static_cast<void>(::GetOverlappedResult(pipe_.get(), &overlapped_, &written, TRUE));
    pending_ = false;
  }
  pipe_.close();
}

StreamReader::StreamReader(UniqueHandle pipe, const std::string& program)
    : pipe_(std::move(pipe)), event_(make_event(program)) {
  overlapped_.hEvent = event_.get();
}

// A writer faster than us would otherwise keep this thread here.
bool StreamReader::serve(int budget) noexcept {
  if (pending_ && !take_result(false)) {
    return true;
  }
  for (int reads = 0; open(); ++reads) {
    if (reads == budget) {
      return false;
    }
    if (!start_read()) {
      return true;
    }
    if (!take_result(false)) {
      return true;
    }
  }
  return true;
}

// A read under way is cancelled (what it got is kept), then reads go on only while they come
// back at once, and for no more than a full pipe holds, since something outside the job may still
// hold the pipe and write without pause.
void StreamReader::take_arrived() noexcept {
  cancel();
  for (std::size_t reads = 0; reads <= kPipeSize / detail::OutputCapture::kFirstRead && open();
       ++reads) {
    if (!start_read()) {
      return;
    }
    if (!take_result(false)) {
      cancel();
      return;
    }
  }
}

detail::Drained StreamReader::finish() noexcept {
  cancel();
  pipe_.close();
  return capture_.finish();
}

// Starts one read; false when there is nothing to wait for (the stream has ended or failed).
bool StreamReader::start_read() noexcept {
  const std::span<char> room = capture_.room();
  if (!::ReadFile(pipe_.get(), room.data(), static_cast<DWORD>(room.size()), nullptr,
                  &overlapped_) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    end(::GetLastError());
    return false;
  }
  pending_ = true;
  return true;
}

// Takes the result of the read under way; false while it still waits. With `wait`, waits.
bool StreamReader::take_result(bool wait) noexcept {
  DWORD got = 0;
  if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &got, wait ? TRUE : FALSE)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) {
      return false;
    }
    pending_ = false;
    // A cancelled read may still have got bytes; none are lost by taking them.
    if (error == ERROR_OPERATION_ABORTED) {
      capture_.commit(got);
      return true;
    }
    end(error);
    return true;
  }
  pending_ = false;
  capture_.commit(got);
  return true;
}

// The stream is over: at its end (every writer closed it) or by a failure.
void StreamReader::end(DWORD error) noexcept {
  if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF &&
      error != ERROR_PIPE_NOT_CONNECTED) {
    capture_.fail();
  }
  pipe_.close();
}

void StreamReader::cancel() noexcept {
  if (pending_) {
    static_cast<void>(::CancelIoEx(pipe_.get(), &overlapped_));
    static_cast<void>(take_result(true));
  }
}

detail::Wait RunStreams::serve(HANDLE process, Deadline deadline, const std::string& program) {
  // How many reads one stream may take in a row before the others get their turn.
  constexpr int kReadsInARow = 16;
  for (;;) {
    input_.serve();
    const bool out_more = !out_.serve(kReadsInARow);
    const bool err_more = !err_.serve(kReadsInARow);
    if (held_.exited() && !out_.open() && !err_.open()) {
      return detail::Wait::kReady;
    }
    std::optional<DWORD> timeout = wait_timeout(deadline);
    if (!timeout) {
      return detail::Wait::kExpired;
    }
    if (const std::optional<std::chrono::steady_clock::time_point> held_at =
            held_.check(out_.open() || err_.open())) {
      const std::optional<DWORD> until_check = wait_timeout(*held_at);
      timeout = std::min(*timeout, until_check.value_or(0));
    }
    if (out_more || err_more) {
      // Only a look at the stop and the child: there is more to read right away.
      timeout = 0;
    }
    HANDLE handles[5];
    DWORD count = 0;
    handles[count++] = stop_;
    const bool watch_exit = !held_.exited();
    if (watch_exit) {
      handles[count++] = process;
    }
    if (out_.pending()) {
      handles[count++] = out_.event();
    }
    if (err_.pending()) {
      handles[count++] = err_.event();
    }
    if (input_.pending()) {
      handles[count++] = input_.event();
    }
    const DWORD waited = ::WaitForMultipleObjects(count, handles, FALSE, *timeout);
    if (waited == WAIT_FAILED) {
      throw win32_error(::GetLastError(), "wait for", program);
    }
    if (waited == WAIT_OBJECT_0) {
      return detail::Wait::kStopped;
    }
    if (watch_exit && waited == WAIT_OBJECT_0 + 1) {
      held_.child_exited();
    }
    // Any other event: the streams look at their own results on the next round.
  }
}

void RunStreams::finish() noexcept {
  input_.stop();
  out_.take_arrived();
  err_.take_arrived();
}

}  // namespace platform::windows
