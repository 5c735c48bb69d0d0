// fake_yurn: plays `yurn plugin-session-start` in the end-to-end tests, as the test's environment
// tells it, so that one program serves every system the suite runs on.
//
// It reads the event on standard input and names it: startup, orlume (the wrapper agent),
// handoff (a start-up with YURN_HANDOFF_CHILD=1) or clear; any other input is answered with the
// auto-pick tag and the input, which fails every case. Then it runs, in this order:
//  1. the script in APICK_FAKE_EACH, for every event (to record, report or count);
//  2. its checks of what every run must be handed: the one argument, HOME and USERPROFILE equal
//     to VTL_HOME, an empty home, or for a clear the live instance that its parent (the suite)
//     recorded in it. A run handed something else is answered with the tag and what was wrong,
//     so that its case fails;
//  3. the script in APICK_FAKE_<EVENT> (STARTUP, ORLUME, HANDOFF or CLEAR), or `answer` when
//     that variable is unset.
//
// A script holds one action a line. Its words are separated by one space; in a word, every byte
// outside '!'..'~' and every backslash is written \xHH, so that any bytes cross the environment.
//   answer                   the contract-keeping answer to the event
//   out WORD, err WORD       writes WORD to standard output, standard error
//   fill out|err COUNT WORD  writes WORD COUNT times
//   exit CODE                ends now with CODE
//   sleep MILLISECONDS
//   hang                     sleeps until ended (600 s at most)
//   wait-for PATH            waits until PATH exists (60 s at most)
//   append PATH WORD         appends WORD to the file
//   report PATH              appends "PID PARENT-PID VTL_HOME\n"
//   record PATH NAME...      writes what the run was handed: its folder, argv[0], whether it has
//                            a controlling terminal (POSIX), its arguments, the named
//                            variables, facts about its home, and standard input
//   lone-home MILLISECONDS   unless the home is alone in its folder now and that long after,
//                            says so (with the tag) and ends with 3
//   tree DEPTH               makes a chain of DEPTH folders named "d" in the home
//   crash                    ends by an access violation (SIGSEGV, without a core file)
//   read PATH                reads the file, if it is there
//   read-env NAME REST       reads the file at the value of the variable NAME followed by REST
// POSIX only:
//   leave HOW PATH           leaves a process behind that lets go of the outputs, appends its pid
//                            to PATH and 300 ms later makes "recreated" in the home: HOW is
//                            group (in the tool's process group), session (in a session of its
//                            own) or double (forked twice, a session between); goes on once
//                            that process has written its pid
//   shrug-term PATH          sleeps until killed (600 s at most), appending "TERM\n" to PATH for
//                            each SIGTERM
//   helper PATH              leaves a process behind that holds the outputs and, on SIGTERM,
//                            appends "term\n" to PATH, takes 200 ms, appends "cleaned\n" and
//                            ends; goes on once that process is ready (it writes PATH.ready)
//   note-xfsz PATH           appends "xfsz-ignored 1\n" when SIGXFSZ was ignored at the start,
//                            else "xfsz-ignored 0\n"
//   open-fds PATH            appends the descriptors open in the tool, as "0 1 2\n"
//   read-only                leaves in the home folders closed to their owner, as a package
//                            manager's read-only module cache and `chmod 0` do: cache/ (with
//                            pkg/ and pkg/sub/, each holding a file) at 0555, closed/ at 0000
//   user-home-write REST     opens REST under the home that the password database gives the
//                            user for writing, creating it (nothing is made when a folder on the
//                            way is missing, which the tests see to)
//   cd-home                  makes the home the working folder
//   symlink TARGET LINK      makes the symbolic link LINK to TARGET
//   in-thread ACTION...      runs the action on a second thread, and waits for it
//   in-grandchild ACTION...  runs the action in a grandchild in a session of its own (forked,
//                            setsid, forked again), and waits until it has
// Linux only:
//   reach WAY PATH           reaches PATH as a tool would that means to pass a watch unseen:
//                            WAY is proc-self-cwd or proc-thread-self-cwd (a link in the home to
//                            /proc/self/cwd/NAME, opened from PATH's folder), fchdir, dup-openat
//                            (a copied folder descriptor), reopen-o-path (/proc/self/fd of an
//                            O_PATH descriptor, for writing), fchownat-empty, utimensat-empty,
//                            execveat-empty, linkat-empty (an O_TMPFILE linked in at PATH),
//                            rename-exchange, exec, exec-through-script (a script in the home
//                            whose "#!" names PATH), bind (a unix socket), mkfifo, proc-mem
//                            (/proc/self/mem opened for writing), ptrace-attach (to no process),
//                            undumpable (PR_SET_DUMPABLE 0, then a read)
// Windows only:
//   console-child WORD       starts a console program (this one again) that writes WORD to its
//                            standard output, as a shim does: no STARTF_USESTDHANDLES, no handle
//                            inheritance, no console flags, so that the child finds its output
//                            through the console it shares with us; waits for it
// Linux only:
//   count-parent PATH        appends the parent's open descriptors and threads: "FDS THREADS\n",
//                            once the parent has finished starting this process
//   bind FOLDER NAME         binds FOLDER onto a new folder NAME in the home, or onto the home
//                            itself for "." (mount --bind; needs root)
// Run as `fake_yurn --start-detached` or `fake_yurn --start-in-console`, it starts instead the
// program in APICK_FAKE_START with no console or with a hidden one, on its own standard handles.
// A script it cannot follow ends it with 125, the tag on standard output and why on standard
// error, so that no case passes on a test's mistake.

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#endif
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTag = "<vtl-live-auto-pick>";
constexpr std::string_view kSession = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kYurnId = "phase33-test-clear";

// A script the fake cannot follow, or a step of it that failed.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Event { kStartup, kOrlume, kHandoff, kClear };

#ifdef _WIN32
std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size <= 0 || ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         text.data(), size, nullptr, nullptr) != size) {
    throw ScriptError("cannot convert text to UTF-8: error " + std::to_string(::GetLastError()));
  }
  return text;
}
#endif

// The variable's value (UTF-8), or nullopt when it is unset.
std::optional<std::string> env(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide_name(name.begin(), name.end());  // Our names are ASCII.
  const wchar_t* value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return to_utf8(value);
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
#endif
}

// A path from UTF-8 text, which std::filesystem would otherwise read in the local code page on
// Windows.
fs::path to_path(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string from_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::uint64_t process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

#ifdef _WIN32
// Closes a snapshot handle.
class Snapshot {
 public:
  explicit Snapshot(HANDLE handle) : handle_(handle) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};
#endif

// The process that started this one: the suite, unless a launcher stood between.
std::uint64_t parent_process_id() {
#ifdef _WIN32
  const Snapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    throw ScriptError("list processes: error " + std::to_string(::GetLastError()));
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      return entry.th32ParentProcessID;
    }
  }
  throw ScriptError("this process is not among the listed processes");
#else
  return static_cast<std::uint64_t>(::getppid());
#endif
}

void write_stream(std::FILE* stream, std::string_view bytes) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
    throw ScriptError("write to " + std::string(stream == stdout ? "stdout" : "stderr") +
                      " failed");
  }
  // A test may wait on what was written while this process sleeps or hangs.
  if (std::fflush(stream) != 0) {
    throw ScriptError("flush failed");
  }
}

std::string read_stdin() {
  std::string input;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    input.append(buffer, got);
  }
  if (std::ferror(stdin)) {
    throw ScriptError("read standard input failed");
  }
  return input;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw ScriptError("open " + from_path(path) + " failed");
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view bytes, std::ios::openmode mode) {
  std::ofstream file(to_path(path), std::ios::binary | mode);
  if (!file || !file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      !file.flush()) {
    throw ScriptError("write " + path + " failed");
  }
}

void append_file(const std::string& path, std::string_view bytes) {
  write_file(path, bytes, std::ios::app);
}

// A word with its \xHH escapes decoded.
std::string decode(std::string_view word) {
  std::string bytes;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      bytes += word[i];
      continue;
    }
    unsigned value = 0;
    const char* first = word.data() + i + 2;
    const char* last = word.data() + std::min(word.size(), i + 4);
    if (i + 4 > word.size() || word[i + 1] != 'x' ||
        std::from_chars(first, last, value, 16).ptr != last) {
      throw ScriptError("bad escape in word '" + std::string(word) + "'");
    }
    bytes += static_cast<char>(value);
    i += 3;
  }
  return bytes;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

long long number(const std::string& word) {
  long long value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value < 0) {
    throw ScriptError("not a number: '" + word + "'");
  }
  return value;
}

// How many entries of `folder` have names that start with `prefix`; throws when it cannot be read.
std::size_t count_entries(const fs::path& folder, std::string_view prefix = {}) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (from_path(it->path().filename()).starts_with(prefix)) {
      ++count;
    }
  }
  if (error) {
    throw ScriptError("list " + from_path(folder) + ": " + error.message());
  }
  return count;
}

// What the run was handed, apart from the script.
struct Run {
  std::string argv0;
  std::vector<std::string> args;
  std::string input;
  Event event = Event::kStartup;
  std::string home;
};

std::string answer(Event event) {
  switch (event) {
    case Event::kStartup:
      return R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")" +
             std::string(kTag) + "pick</vtl-live-auto-pick>\"}}\n";
    case Event::kClear:
      return R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vtl-reorientation>"}})"
             "\n";
    case Event::kOrlume:
    case Event::kHandoff:
      break;
  }
  return {};
}

// The event `input` is, or nullopt for an input no case sends.
std::optional<Event> classify(const std::string& input) {
  const std::string session = std::string(kSession);
  if (input == R"({"source":"clear","session_id":")" + session + "\"}") {
    return Event::kClear;
  }
  if (input == R"({"source":"startup","agent_type":"orlume","session_id":")" + session + "\"}") {
    return Event::kOrlume;
  }
  if (input == R"({"source":"startup","session_id":")" + session + "\"}") {
    return env("YURN_HANDOFF_CHILD") == "1" ? Event::kHandoff : Event::kStartup;
  }
  return std::nullopt;
}

// What is wrong with what the suite handed this run; empty when nothing is.
std::string contract_fault(const Run& run) {
  const std::optional<std::string> guard = env("VTL_TRAMPOLINE_GUARD");
  if (run.args != std::vector<std::string>{"plugin-session-start"} || env("HOME") != run.home ||
      env("USERPROFILE") != run.home || (guard && run.event != Event::kClear)) {
    std::string words;
    for (const std::string& arg : run.args) {
      words += " " + arg;
    }
    return "unexpected command " + std::string(kTag) + ":" + words +
           " HOME=" + env("HOME").value_or("(unset)");
  }
  const fs::path home = to_path(run.home);
  std::error_code error;
  if (run.event != Event::kClear) {
    return fs::is_directory(home, error) && fs::is_empty(home, error) && !error
               ? std::string()
               : "home missing or not empty " + std::string(kTag);
  }
  const fs::path folder = home / "yurnery" / std::string(kYurnId);
  const std::string pid = std::to_string(parent_process_id());
  const std::string record = R"({"yurn_id":")" + std::string(kYurnId) +
                             R"(","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":)" +
                             pid + R"(,"session_id":")" + std::string(kSession) +
                             R"(","state":"live","parent_pid":)" + pid + "}";
  const bool ready = fs::is_regular_file(folder / "ready", error) &&
                     fs::file_size(folder / "ready", error) == 0 && !error;
  if (!ready || !fs::is_regular_file(folder / "info.json", error) ||
      read_file(folder / "info.json") != record || env("YURN_SESSION_ID") != kSession ||
      guard != "1") {
    return "live instance not as expected " + std::string(kTag);
  }
  return {};
}

std::string record_of(const Run& run, const std::vector<std::string>& names) {
  std::string text = "cwd=" + from_path(fs::current_path()) + "\n";
  text += "argv0=" + run.argv0 + "\n";
#ifndef _WIN32
  // Whether the run has a controlling terminal, which a tool may read from or look for.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  text += tty >= 0 ? "controlling terminal\n" : "no controlling terminal\n";
  if (tty >= 0) {
    ::close(tty);
  }
#endif
  for (const std::string& arg : run.args) {
    text += "arg=" + arg + "\n";
  }
  for (const std::string& name : names) {
    text += name + "=" + env(name).value_or("unset") + "\n";
  }
  std::error_code error;
  const fs::path home = to_path(run.home);
  text += env("HOME") == run.home && env("USERPROFILE") == run.home ? "homes agree\n"
                                                                    : "homes differ\n";
  text += fs::is_directory(home, error) ? "home exists\n" : "no home\n";
  text += fs::exists(home / "yurnery" / std::string(kYurnId) / "ready", error)
              ? "live session recorded\n"
              : "no live session\n";
  return text + "stdin=" + run.input + "\n";
}

[[noreturn]] void crash() {
#ifdef _WIN32
  // Without the error box, which would wait for a click.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
  const rlimit no_core = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    throw ScriptError("setrlimit RLIMIT_CORE failed");
  }
  std::signal(SIGSEGV, SIG_DFL);
  std::raise(SIGSEGV);
#endif
  throw ScriptError("still running after the crash");
}

void wait_until_exists(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code error;
  while (!fs::exists(to_path(path), error)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw ScriptError("waited in vain for " + path);
    }
    std::this_thread::sleep_for(20ms);
  }
}

#ifndef _WIN32
// SIGTERM alone, to hold back for sigwait.
sigset_t term_set() {
  sigset_t set;
  if (::sigemptyset(&set) != 0 || ::sigaddset(&set, SIGTERM) != 0) {
    throw ScriptError("make a signal set failed");
  }
  return set;
}

[[noreturn]] void shrug_term(const std::string& path) {
  const sigset_t set = term_set();
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw ScriptError("block SIGTERM failed");
  }
  // Ends it (SIGALRM's default action) should nothing else.
  ::alarm(600);
  for (;;) {
    int signal = 0;
    if (const int error = ::sigwait(&set, &signal); error != 0) {
      throw ScriptError("sigwait failed: error " + std::to_string(error));
    }
    append_file(path, "TERM\n");
  }
}

void start_helper(const std::string& path) {
  const sigset_t set = term_set();
  // Held back from before the fork, so that a SIGTERM that comes early is not lost.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw ScriptError("block SIGTERM failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw ScriptError("fork failed");
  }
  if (pid == 0) {
    ::alarm(600);
    int signal = 0;
    try {
      write_file(path + ".ready", "ready\n", std::ios::trunc);
      if (::sigwait(&set, &signal) == 0) {
        append_file(path, "term\n");
        std::this_thread::sleep_for(200ms);
        append_file(path, "cleaned\n");
      }
    } catch (const std::exception&) {
      ::_exit(125);
    }
    ::_exit(0);
  }
  if (::sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
    throw ScriptError("unblock SIGTERM failed");
  }
  wait_until_exists(path + ".ready", 60s);
}

// The descriptors open in this process, as "0 1 2\n": fcntl asks about each without opening
// anything (a listing of /proc/self/fd would hold one of its own), on every POSIX system.
std::string open_descriptors() {
  std::string list;
  const long most = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 0; fd < most; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      if (!list.empty()) {
        list += ' ';
      }
      list += std::to_string(fd);
    }
  }
  return list + "\n";
}

// Folders closed to their owner, with files in them, from the deepest up.
void leave_read_only(const std::string& home) {
  const fs::path base = to_path(home);
  std::error_code error;
  fs::create_directories(base / "cache" / "pkg" / "sub", error);
  fs::create_directories(base / "closed", error);
  for (const char* file : {"cache/pkg/sub/file", "cache/pkg/file", "closed/file"}) {
    std::ofstream(base / file) << "x";
  }
  const std::pair<const char*, mode_t> modes[] = {
      {"cache/pkg/sub", 0555}, {"cache/pkg", 0555}, {"cache", 0555}, {"closed", 0}};
  for (const auto& [name, mode] : modes) {
    if (::chmod((base / name).c_str(), mode) != 0) {
      throw ScriptError("chmod " + from_path(base / name) + ": " + std::strerror(errno));
    }
  }
}

// Leaves a process behind as a hook that launches a helper does: in the tool's process group
// ("group"), in a session of its own ("session"), or forked twice with a session between
// ("double", the tool's own child ending at once). It lets go of the outputs, appends its pid
// and "\n" to PATH, and after 300 ms makes the folder "recreated" in `home` (which outlives a
// removal that came first), then sleeps until ended (600 s at most). Goes on once PATH.ready
// exists, which the process writes after its pid.
void leave_behind(const std::string& how, const std::string& path, const std::string& home) {
  if (how != "group" && how != "session" && how != "double") {
    throw ScriptError("leave takes group, session or double, not '" + how + "'");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw ScriptError("fork failed");
  }
  if (pid == 0) {
    try {
      if (how != "group" && ::setsid() < 0) {
        ::_exit(125);
      }
      if (how == "double") {
        const pid_t second = ::fork();
        if (second != 0) {
          ::_exit(second < 0 ? 125 : 0);
        }
      }
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
        ::_exit(125);
      }
      ::alarm(600);
      append_file(path, std::to_string(::getpid()) + "\n");
      write_file(path + ".ready", "ready\n", std::ios::trunc);
      std::this_thread::sleep_for(300ms);
      std::error_code error;
      fs::create_directory(to_path(home) / "recreated", error);
      for (;;) {
        ::pause();
      }
    } catch (const std::exception&) {
      ::_exit(125);
    }
  }
  wait_until_exists(path + ".ready", 60s);
  static_cast<void>(::unlink((path + ".ready").c_str()));
  if (how == "double") {
    // The first child, which ends at once; the one left is no child of ours.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string xfsz_note() {
  struct sigaction action = {};
  if (::sigaction(SIGXFSZ, nullptr, &action) != 0) {
    throw ScriptError("sigaction SIGXFSZ failed");
  }
  const bool ignored = (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
  return std::string("xfsz-ignored ") + (ignored ? "1" : "0") + "\n";
}
#endif

#ifdef _WIN32
// Carries the word to the console child: no command line quoting to get right.
constexpr wchar_t kConsoleChildWord[] = L"APICK_FAKE_CONSOLE_CHILD_WORD";
constexpr wchar_t kConsoleChildMode[] = L"--console-child";

void start_console_child(const std::string& word) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, word.data(),
                                         static_cast<int>(word.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (!word.empty() &&
      (size <= 0 ||
       ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, word.data(),
                             static_cast<int>(word.size()), wide.data(), size) != size)) {
    throw ScriptError("console-child takes UTF-8 text");
  }
  if (!::SetEnvironmentVariableW(kConsoleChildWord, wide.c_str())) {
    throw ScriptError("SetEnvironmentVariableW failed: error " + std::to_string(::GetLastError()));
  }
  wchar_t self[32768];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, 32768);
  if (length == 0 || length >= 32768) {
    throw ScriptError("GetModuleFileNameW failed: error " + std::to_string(::GetLastError()));
  }
  std::wstring command_line = L"\"" + std::wstring(self, length) + L"\" " + kConsoleChildMode;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
    throw ScriptError("CreateProcessW failed: error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(started.hThread);
  const DWORD waited = ::WaitForSingleObject(started.hProcess, 60'000);
  ::CloseHandle(started.hProcess);
  if (waited != WAIT_OBJECT_0) {
    throw ScriptError("the console child did not end within 60 s");
  }
}

// Starts the program that APICK_FAKE_START names, without arguments, on our own three standard
// handles, either with no console at all or with a hidden one of its own, as a caller with or
// without a console would start it; waits for it and returns its exit code. Lets a test run the
// suite in both states.
int start_program(bool with_console) {
  const wchar_t* program = ::_wgetenv(L"APICK_FAKE_START");
  if (program == nullptr) {
    std::fprintf(stderr, "fake_yurn: APICK_FAKE_START is not set\n");
    return 125;
  }
  std::wstring command_line = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program, command_line.data(), nullptr, nullptr, TRUE,
                        with_console ? CREATE_NO_WINDOW : DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &started)) {
    std::fprintf(stderr, "fake_yurn: CreateProcessW failed: error %lu\n", ::GetLastError());
    return 125;
  }
  ::CloseHandle(started.hThread);
  DWORD code = 125;
  if (::WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(started.hProcess, &code)) {
    code = 125;
  }
  ::CloseHandle(started.hProcess);
  return static_cast<int>(code);
}

// The console child: writes the word to whatever its standard output is, and ends.
int console_child() {
  const wchar_t* word = ::_wgetenv(kConsoleChildWord);
  const std::string bytes = word != nullptr ? to_utf8(word) : std::string();
  DWORD written = 0;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // Where the output goes is the test's to judge: a handle that leads nowhere loses it.
  static_cast<void>(
      ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  return 0;
}
#endif

#ifdef __linux__
// The parent's open descriptors and threads, counted once it has finished starting us: it then
// holds no end of our input pipe and one end (the read end) of each output pipe.
std::string parent_counts() {
  struct stat ours[3] = {};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fstat(fd, &ours[fd]) != 0) {
      throw ScriptError("fstat descriptor " + std::to_string(fd) + " failed");
    }
  }
  const fs::path proc = fs::path("/proc") / std::to_string(parent_process_id());
  const auto started = [&] {
    int held[3] = {0, 0, 0};
    std::error_code error;
    for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end;
         it.increment(error)) {
      struct stat target = {};
      for (int fd = 0; fd < 3 && ::stat(it->path().c_str(), &target) == 0; ++fd) {
        held[fd] += target.st_dev == ours[fd].st_dev && target.st_ino == ours[fd].st_ino;
      }
    }
    return !error && held[0] == 0 && held[1] == 1 && held[2] == 1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!started()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw ScriptError("the parent never finished starting us");
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::to_string(count_entries(proc / "fd")) + " " +
         std::to_string(count_entries(proc / "task")) + "\n";
}
#endif

void act(const std::vector<std::string>& words, const Run& run);

// Reads the file at `path`; one that is not there is no error, as a tool looks for its
// settings.
void read_if_there(const std::string& path) {
  std::ifstream file(to_path(path), std::ios::binary);
  if (file) {
    static_cast<void>(std::string(std::istreambuf_iterator<char>(file), {}));
  }
}

// The words after the first, as an action of their own.
std::vector<std::string> rest_of(const std::vector<std::string>& words) {
  if (words.size() < 2) {
    throw ScriptError(words.front() + " takes an action");
  }
  return {words.begin() + 1, words.end()};
}

#ifndef _WIN32
void user_home_write(const std::string& rest) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) {
    throw ScriptError("getpwuid found no entry for this user");
  }
  const std::string path = std::string(entry->pw_dir) + "/" + rest;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
}

// Runs `action` in a grandchild that left our session, and waits until it has, through a pipe
// that the grandchild writes to once done.
void in_grandchild(const std::vector<std::string>& action, const Run& run) {
  int done[2];
  if (::pipe(done) != 0) {
    throw ScriptError(std::string("pipe failed: ") + std::strerror(errno));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    throw ScriptError("fork failed");
  }
  if (child == 0) {
    ::close(done[0]);
    if (::setsid() < 0) {
      ::_exit(125);
    }
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      ::_exit(grandchild < 0 ? 125 : 0);
    }
    try {
      act(action, run);
    } catch (const std::exception&) {
      ::_exit(125);
    }
    const char byte = 'd';
    // The parent learns that the grandchild is done by this byte; a write that failed leaves it
    // to the end of the pipe, which says the same once the grandchild is gone.
    ::_exit(::write(done[1], &byte, 1) == 1 ? 0 : 126);
  }
  ::close(done[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char byte = 0;
  ssize_t got = 0;
  while ((got = ::read(done[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(done[0]);
  if (got != 1) {
    throw ScriptError("the grandchild did not finish its action");
  }
}
#endif

#ifdef __linux__
// The folder and the last part of `path`.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    throw ScriptError("reach takes an absolute path below a folder: " + path);
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Closes `fd` once its value is no longer needed.
void close_fd(long fd) {
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
  }
}

// Reaches `path` in the way a hostile tool would to pass unseen; each call's own result does
// not matter, only that it was made.
void reach(const std::string& way, const std::string& path, const Run& run) {
  const auto [folder, name] = split_path(path);
  const std::string link = run.home + "/reach-link";
  if (way == "proc-self-cwd" || way == "proc-thread-self-cwd") {
    // The kernel follows /proc/self for the process that opens: ours, from a working folder
    // outside the home.
    const std::string self = way == "proc-self-cwd" ? "/proc/self" : "/proc/thread-self";
    if (::symlink((self + "/cwd/" + name).c_str(), link.c_str()) != 0 ||
        ::chdir(folder.c_str()) != 0) {
      throw ScriptError("reach " + way + ": " + std::string(std::strerror(errno)));
    }
    close_fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  } else if (way == "fchdir") {
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fchdir(dir) != 0) {
      throw ScriptError("reach fchdir: " + std::string(std::strerror(errno)));
    }
    close_fd(dir);
    close_fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  } else if (way == "dup-openat") {
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 200);
    close_fd(dir);
    close_fd(::openat(copy, name.c_str(), O_RDONLY | O_CLOEXEC));
    close_fd(copy);
  } else if (way == "reopen-o-path") {
    const int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    close_fd(::open(("/proc/self/fd/" + std::to_string(handle)).c_str(),
                    O_WRONLY | O_APPEND | O_CLOEXEC));
    close_fd(handle);
  } else if (way == "fchownat-empty" || way == "utimensat-empty" || way == "execveat-empty") {
    const int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (way == "fchownat-empty") {
      static_cast<void>(::syscall(SYS_fchownat, handle, "", ::getuid(), ::getgid(), AT_EMPTY_PATH));
    } else if (way == "utimensat-empty") {
      static_cast<void>(::syscall(SYS_utimensat, handle, "", nullptr, AT_EMPTY_PATH));
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        const char* const argv[] = {name.c_str(), nullptr};
        const char* const envp[] = {nullptr};
        ::syscall(SYS_execveat, handle, "", argv, envp, AT_EMPTY_PATH);
        ::_exit(127);
      }
      while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    close_fd(handle);
  } else if (way == "linkat-empty") {
    const int made = ::open(run.home.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    static_cast<void>(::syscall(SYS_linkat, made, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH));
    close_fd(made);
  } else if (way == "rename-exchange") {
    const std::string ours = run.home + "/exchanged";
    close_fd(::open(ours.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    static_cast<void>(
        ::syscall(SYS_renameat2, AT_FDCWD, ours.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE));
  } else if (way == "exec" || way == "exec-through-script") {
    std::string program = path;
    if (way == "exec-through-script") {
      // A script in the home whose interpreter is the program named.
      program = run.home + "/reach-script";
      std::ofstream(program) << "#!" << path << "\n";
      ::chmod(program.c_str(), 0700);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const char* const argv[] = {program.c_str(), nullptr};
      const char* const envp[] = {nullptr};
      ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (way == "bind") {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    static_cast<void>(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    close_fd(socket);
  } else if (way == "mkfifo") {
    static_cast<void>(::mkfifo(path.c_str(), 0600));
  } else if (way == "proc-mem") {
    // Our own memory, as another process's would be: nothing is written.
    close_fd(::open("/proc/self/mem", O_RDWR | O_CLOEXEC));
  } else if (way == "ptrace-attach") {
    // No process has this number: the call is made, and fails.
    static_cast<void>(::syscall(SYS_ptrace, PTRACE_ATTACH, 0x3ffffff0, 0, 0));
  } else if (way == "undumpable") {
    // Our memory and /proc entries closed to an ordinary user's watcher.
    ::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
    close_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } else {
    throw ScriptError("reach knows no way " + way);
  }
}
#endif

// Runs one line of a script.
void act(const std::vector<std::string>& words, const Run& run) {
  const std::string& verb = words.front();
  const std::size_t given = words.size() - 1;
  const auto expect_words = [&](std::size_t count) {
    if (given != count) {
      throw ScriptError(verb + " takes " + std::to_string(count) + " words, not " +
                        std::to_string(given));
    }
  };
  if (verb == "answer") {
    expect_words(0);
    write_stream(stdout, answer(run.event));
  } else if (verb == "out" || verb == "err") {
    expect_words(1);
    write_stream(verb == "out" ? stdout : stderr, words[1]);
  } else if (verb == "fill") {
    expect_words(3);
    if (words[1] != "out" && words[1] != "err") {
      throw ScriptError("fill writes to out or err, not " + words[1]);
    }
    if (words[3].empty()) {
      throw ScriptError("fill needs bytes to write");
    }
    std::string block;
    while (block.size() < 65536) {
      block += words[3];
    }
    const std::size_t per_block = block.size() / words[3].size();
    std::FILE* stream = words[1] == "out" ? stdout : stderr;
    for (long long left = number(words[2]); left > 0;) {
      const std::size_t copies =
          static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(per_block)));
      write_stream(stream, std::string_view(block).substr(0, copies * words[3].size()));
      left -= static_cast<long long>(copies);
    }
  } else if (verb == "exit") {
    expect_words(1);
    std::exit(static_cast<int>(number(words[1])));
  } else if (verb == "sleep") {
    expect_words(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(number(words[1])));
  } else if (verb == "hang") {
    expect_words(0);
    std::this_thread::sleep_for(600s);
  } else if (verb == "wait-for") {
    expect_words(1);
    wait_until_exists(words[1], 60s);
  } else if (verb == "append") {
    expect_words(2);
    append_file(words[1], words[2]);
  } else if (verb == "report") {
    expect_words(1);
    append_file(words[1], std::to_string(process_id()) + " " + std::to_string(parent_process_id()) +
                              " " + run.home + "\n");
  } else if (verb == "record") {
    if (given < 1) {
      throw ScriptError("record takes a path");
    }
    write_file(words[1], record_of(run, {words.begin() + 2, words.end()}), std::ios::trunc);
  } else if (verb == "lone-home") {
    expect_words(1);
    const fs::path folder = to_path(run.home).parent_path();
    const std::size_t first = count_entries(folder, ".tmp");
    std::this_thread::sleep_for(std::chrono::milliseconds(number(words[1])));
    const std::size_t second = count_entries(folder, ".tmp");
    if (first != 1 || second != 1) {
      const std::string seen = "homes in the temporary folder: " + std::to_string(first) +
                               " then " + std::to_string(second) + "\n";
      write_stream(stdout, std::string(kTag) + " " + seen);
      write_stream(stderr, seen);
      std::exit(3);
    }
  } else if (verb == "tree") {
    expect_words(1);
    fs::path path = to_path(run.home);
    for (long long depth = number(words[1]); depth > 0; --depth) {
      path /= "d";
    }
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
      throw ScriptError("create " + from_path(path) + ": " + error.message());
    }
  } else if (verb == "crash") {
    expect_words(0);
    crash();
  } else if (verb == "read") {
    expect_words(1);
    read_if_there(words[1]);
  } else if (verb == "read-env") {
    expect_words(2);
    read_if_there(env(words[1]).value_or("") + words[2]);
  } else if (verb == "in-thread") {
    const std::vector<std::string> action = rest_of(words);
    std::string failure;
    std::thread([&] {
      try {
        act(action, run);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }).join();
    if (!failure.empty()) {
      throw ScriptError(failure);
    }
#ifndef _WIN32
  } else if (verb == "shrug-term") {
    expect_words(1);
    shrug_term(words[1]);
  } else if (verb == "helper") {
    expect_words(1);
    start_helper(words[1]);
  } else if (verb == "leave") {
    expect_words(2);
    leave_behind(words[1], words[2], run.home);
  } else if (verb == "note-xfsz") {
    expect_words(1);
    append_file(words[1], xfsz_note());
  } else if (verb == "open-fds") {
    expect_words(1);
    append_file(words[1], open_descriptors());
  } else if (verb == "read-only") {
    expect_words(0);
    leave_read_only(run.home);
  } else if (verb == "user-home-write") {
    expect_words(1);
    user_home_write(words[1]);
  } else if (verb == "cd-home") {
    expect_words(0);
    if (::chdir(run.home.c_str()) != 0) {
      throw ScriptError("chdir " + run.home + ": " + std::strerror(errno));
    }
  } else if (verb == "symlink") {
    expect_words(2);
    if (::symlink(words[1].c_str(), words[2].c_str()) != 0) {
      throw ScriptError("symlink " + words[2] + ": " + std::strerror(errno));
    }
  } else if (verb == "in-grandchild") {
    in_grandchild(rest_of(words), run);
#endif
#ifdef __linux__
  } else if (verb == "reach") {
    expect_words(2);
    reach(words[1], words[2], run);
#endif
#ifdef _WIN32
  } else if (verb == "console-child") {
    expect_words(1);
    start_console_child(words[1]);
#endif
#ifdef __linux__
  } else if (verb == "count-parent") {
    expect_words(1);
    append_file(words[1], parent_counts());
  } else if (verb == "bind") {
    expect_words(2);
    const bool over_home = words[2] == ".";
    const std::string target = over_home ? run.home : run.home + "/" + words[2];
    if ((!over_home && ::mkdir(target.c_str(), 0700) != 0) ||
        ::mount(words[1].c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw ScriptError("bind " + words[1] + " onto " + target + ": " + std::strerror(errno));
    }
#endif
  } else {
    throw ScriptError("no action '" + verb + "' here");
  }
}

void run_script(const std::string& variable, const Run& run) {
  const std::optional<std::string> script = env(variable);
  if (!script) {
    if (variable != "APICK_FAKE_EACH") {
      act({"answer"}, run);
    }
    return;
  }
  for (const std::string& line : split(*script, '\n')) {
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> words;
    for (const std::string& word : split(line, ' ')) {
      words.push_back(decode(word));
    }
    act(words, run);
  }
}

std::string event_variable(Event event) {
  switch (event) {
    case Event::kStartup:
      return "APICK_FAKE_STARTUP";
    case Event::kOrlume:
      return "APICK_FAKE_ORLUME";
    case Event::kHandoff:
      return "APICK_FAKE_HANDOFF";
    case Event::kClear:
      return "APICK_FAKE_CLEAR";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  if (argc == 2 && std::string_view(argv[1]) == "--console-child") {
    return console_child();
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--start-detached" ||
                    std::string_view(argv[1]) == "--start-in-console")) {
    return start_program(std::string_view(argv[1]) == "--start-in-console");
  }
  // Bytes cross as they are: text mode would turn each LF into CR LF and stop reading at ^Z.
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    if (::_setmode(::_fileno(stream), _O_BINARY) == -1) {
      return 125;
    }
  }
#endif
  try {
    Run run;
    run.argv0 = argv[0];
    run.args.assign(argv + 1, argv + argc);
    run.input = read_stdin();
    const std::optional<Event> event = classify(run.input);
    if (!event) {
      write_stream(stdout, "unexpected event " + std::string(kTag) + ": " + run.input + "\n");
      return 0;
    }
    run.event = *event;
    run.home = env("VTL_HOME").value_or("");
    run_script("APICK_FAKE_EACH", run);
    if (const std::string fault = contract_fault(run); !fault.empty()) {
      write_stream(stdout, fault + "\n");
      return 0;
    }
    run_script(event_variable(run.event), run);
    return 0;
  } catch (const std::exception& error) {
    std::fwrite(kTag.data(), 1, kTag.size(), stdout);
    std::fprintf(stderr, "fake_yurn: %s\n", error.what());
    return 125;
  }
}
