// A small program that the contract test of run_captured starts on every system, doing what its
// first argument says:
//   write OUT ERR CODE   writes OUT to standard output and ERR to standard error, exits with CODE
//   echo                 copies its standard input to its standard output
//   flood OUT ERR        writes OUT bytes of a pattern to standard output and ERR to standard
//                        error, the two interleaved in blocks
//   ignore-input [CODE]  exits at once without reading its input, with CODE (0 by default)
//   read-one             reads one byte of its input, writes "read-one" and exits
//   sleep MS             writes "sleeping\n", then sleeps
//   write-sleep OUT ERR MS   writes OUT to standard output and ERR to standard error, then sleeps
//   flood-sleep OUT MS   writes OUT bytes of the pattern to standard output, then sleeps
//   hold-output MS       starts a process that shares its outputs and does "sleep MS", writes
//                        that one's process id and a line feed, and exits
//   create FILE          creates the file FILE
// Exits with 2 on a call it does not know or an error on the way.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Bytes that differ from one position to the next, as the test expects them.
char pattern_byte(std::size_t i) {
  return static_cast<char>((i * 131 + i / 251) & 0xff);
}

bool write_all(std::FILE* stream, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
         std::fflush(stream) == 0;
}

bool flood(std::size_t out, std::size_t err) {
  constexpr std::size_t kBlock = 64 << 10;
  std::string block;
  for (std::size_t done_out = 0, done_err = 0; done_out < out || done_err < err;) {
    for (auto [stream, done, total] :
         {std::tuple{stdout, &done_out, out}, std::tuple{stderr, &done_err, err}}) {
      block.clear();
      for (std::size_t i = *done; i < total && block.size() < kBlock; ++i) {
        block += pattern_byte(i);
      }
      if (!write_all(stream, block)) {
        return false;
      }
      *done += block.size();
    }
  }
  return true;
}

bool sleep_for(const char* ms) {
  if (!write_all(stdout, "sleeping\n")) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  return true;
}

// Starts "sleep MS" in a process of its own that shares our standard streams; its id, or 0.
unsigned long start_sleeper(const char* ms) {
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    return 0;
  }
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep ";
  for (const char* c = ms; *c != '\0'; ++c) {
    command_line += static_cast<wchar_t>(*c);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
    return 0;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(sleep_for(ms) ? 0 : 2);
  }
  return pid > 0 ? static_cast<unsigned long>(pid) : 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Text mode would turn each line feed into a carriage return and a line feed.
  static_cast<void>(::_setmode(::_fileno(stdin), _O_BINARY));
  static_cast<void>(::_setmode(::_fileno(stdout), _O_BINARY));
  static_cast<void>(::_setmode(::_fileno(stderr), _O_BINARY));
#endif
  const std::string_view action = argc > 1 ? argv[1] : "";
  if (action == "write" && argc == 5) {
    return write_all(stdout, argv[2]) && write_all(stderr, argv[3]) ? std::atoi(argv[4]) : 2;
  }
  if (action == "echo") {
    char buffer[64 << 10];
    for (;;) {
      const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
      if (got > 0 && !write_all(stdout, std::string_view(buffer, got))) {
        return 2;
      }
      if (got < sizeof buffer) {
        return std::ferror(stdin) ? 2 : 0;
      }
    }
  }
  if (action == "flood" && argc == 4) {
    return flood(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10)) ? 0 : 2;
  }
  if (action == "ignore-input") {
    return argc > 2 ? std::atoi(argv[2]) : 0;
  }
  if (action == "read-one") {
    return std::fgetc(stdin) != EOF && write_all(stdout, "read-one") ? 0 : 2;
  }
  if (action == "sleep" && argc == 3) {
    return sleep_for(argv[2]) ? 0 : 2;
  }
  if (action == "write-sleep" && argc == 5) {
    if (!write_all(stdout, argv[2]) || !write_all(stderr, argv[3])) {
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    return 0;
  }
  if (action == "flood-sleep" && argc == 4) {
    if (!flood(std::strtoull(argv[2], nullptr, 10), 0)) {
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return 0;
  }
  if (action == "hold-output" && argc == 3) {
    const unsigned long pid = start_sleeper(argv[2]);
    return pid != 0 && write_all(stdout, std::to_string(pid) + "\n") ? 0 : 2;
  }
  if (action == "create" && argc == 3) {
    std::FILE* file = std::fopen(argv[2], "wb");
    return file != nullptr && std::fclose(file) == 0 ? 0 : 2;
  }
  return 2;
}
