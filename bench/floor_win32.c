/* The least a Windows program can do to make the suite's four tool runs, with nothing of the
 * suite's own choices in it but the tool's hidden console: C and Win32 only. For each run, a
 * fresh home folder under the temporary folder, the tool started by CreateProcessW on three
 * anonymous pipes of the default size with an explicit environment block, the event written,
 * one thread per output reading it with ReadFile into a buffer grown by realloc, a wait, and the
 * home removed. No job object, no judging, no decoding. Timing the suite against this shows what
 * the suite costs on Windows.
 *
 * Usage: floor_win32 TOOL [--no-console]. Exits 0 when every run could be made and the tool
 * exited 0 each time.
 */

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* After windows.h, which declares what it uses. */
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define SESSION L"00000000-0000-4000-8000-000000000000"
#define SESSION_A "00000000-0000-4000-8000-000000000000"

struct run {
  const char* payload;
  /* Set on top of the shared settings; NULL-terminated. */
  const wchar_t* extra_env[3];
};

/* The suite's four cases, in the order it starts them. */
static const struct run kRuns[] = {
    {"{\"source\":\"clear\",\"session_id\":\"" SESSION_A "\"}",
     {L"YURN_SESSION_ID=" SESSION, L"VTL_TRAMPOLINE_GUARD=1", NULL}},
    {"{\"source\":\"startup\",\"session_id\":\"" SESSION_A "\"}", {NULL}},
    {"{\"source\":\"startup\",\"agent_type\":\"orlume\",\"session_id\":\"" SESSION_A "\"}", {NULL}},
    {"{\"source\":\"startup\",\"session_id\":\"" SESSION_A "\"}", {L"YURN_HANDOFF_CHILD=1", NULL}},
};

/* What every run removes from the inherited environment, or sets itself. */
static const wchar_t* const kDropped[] = {
    L"VTL_HOME=",
    L"HOME=",
    L"USERPROFILE=",
    L"YURN_HANDOFF_CHILD=",
    L"VTL_TRAMPOLINE_GUARD=",
    L"YURN_ECHO_COMMUNE=",
    L"YURN_SKIP_RESUME=",
    L"CLAUDE_CODE_TEAM_NAME=",
    L"YURN_SESSION_ID=",
};

static void die(const char* what) {
  fprintf(stderr, "floor_win32: %s: error %lu\n", what, (unsigned long)GetLastError());
  exit(1);
}

static void* grow(void* data, size_t size) {
  void* moved = realloc(data, size);
  if (moved == NULL) {
    fprintf(stderr, "floor_win32: out of memory\n");
    exit(1);
  }
  return moved;
}

struct capture {
  HANDLE pipe;
  char* data;
  size_t size;
  size_t capacity;
};

/* Reads one output to its end. */
static DWORD WINAPI drain(void* argument) {
  struct capture* c = argument;
  for (;;) {
    if (c->capacity - c->size < 4096) {
      c->capacity = c->capacity == 0 ? 16384 : c->capacity * 2;
      c->data = grow(c->data, c->capacity);
    }
    DWORD got = 0;
    const DWORD room =
        (DWORD)(c->capacity - c->size > 0x40000000 ? 0x40000000 : c->capacity - c->size);
    if (!ReadFile(c->pipe, c->data + c->size, room, &got, NULL) || got == 0) {
      /* ERROR_BROKEN_PIPE is the end of the output. */
      return 0;
    }
    c->size += got;
  }
}

static int dropped(const wchar_t* entry) {
  for (size_t i = 0; i < sizeof kDropped / sizeof kDropped[0]; ++i) {
    if (_wcsnicmp(entry, kDropped[i], wcslen(kDropped[i])) == 0) {
      return 1;
    }
  }
  return 0;
}

/* The inherited environment without the dropped names, then `own` and `extra`. */
static wchar_t* environment_block(const wchar_t* const* own, const wchar_t* const* extra) {
  wchar_t* inherited = GetEnvironmentStringsW();
  if (inherited == NULL) {
    die("GetEnvironmentStringsW");
  }
  size_t length = 0;
  for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
    length += wcslen(entry) + 1;
  }
  for (int i = 0; own[i] != NULL; ++i) {
    length += wcslen(own[i]) + 1;
  }
  for (int i = 0; extra[i] != NULL; ++i) {
    length += wcslen(extra[i]) + 1;
  }
  wchar_t* block = grow(NULL, (length + 1) * sizeof *block);
  wchar_t* at = block;
  for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (!dropped(entry)) {
      const size_t size = wcslen(entry) + 1;
      memcpy(at, entry, size * sizeof *at);
      at += size;
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    const wchar_t* const* list = pass == 0 ? own : extra;
    for (int i = 0; list[i] != NULL; ++i) {
      const size_t size = wcslen(list[i]) + 1;
      memcpy(at, list[i], size * sizeof *at);
      at += size;
    }
  }
  *at = L'\0';
  FreeEnvironmentStringsW(inherited);
  return block;
}

static int run_once(const wchar_t* tool, const struct run* run, unsigned serial, int no_console) {
  wchar_t base[MAX_PATH + 1];
  const DWORD base_length = GetTempPathW(MAX_PATH + 1, base);
  if (base_length == 0 || base_length > MAX_PATH) {
    die("GetTempPathW");
  }
  wchar_t home[MAX_PATH + 64];
  for (unsigned attempt = 0;; ++attempt) {
    swprintf(home, sizeof home / sizeof home[0], L"%lsfloor-%lu-%u-%u", base,
             (unsigned long)GetCurrentProcessId(), serial, attempt);
    if (CreateDirectoryW(home, NULL)) {
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      die("CreateDirectoryW");
    }
  }

  wchar_t own[3][MAX_PATH + 96];
  swprintf(own[0], MAX_PATH + 96, L"VTL_HOME=%ls", home);
  swprintf(own[1], MAX_PATH + 96, L"HOME=%ls", home);
  swprintf(own[2], MAX_PATH + 96, L"USERPROFILE=%ls", home);
  const wchar_t* own_list[] = {own[0], own[1], own[2], NULL};
  wchar_t* block = environment_block(own_list, run->extra_env);

  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inheritable, 0) ||
      !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    die("CreatePipe");
  }
  /* Only the child's ends are inherited. */
  if (!SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0)) {
    die("SetHandleInformation");
  }

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  wchar_t command_line[MAX_PATH + 64];
  swprintf(command_line, sizeof command_line / sizeof command_line[0],
           L"\"%ls\" plugin-session-start", tool);
  PROCESS_INFORMATION process;
  /* The suite's choice: a hidden console of the tool's own, whatever ours is, so that a console
   * program the tool starts writes into the pipes. --no-console starts the tool without any
   * console instead, to show what that console costs. */
  const DWORD console = no_console ? DETACHED_PROCESS : CREATE_NO_WINDOW;
  if (!CreateProcessW(tool, command_line, NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT | console,
                      block, NULL, &startup, &process)) {
    die("CreateProcessW");
  }
  if (!CloseHandle(process.hThread) || !CloseHandle(in_read) || !CloseHandle(out_write) ||
      !CloseHandle(err_write)) {
    die("CloseHandle");
  }

  struct capture captured[2] = {{out_read, NULL, 0, 0}, {err_read, NULL, 0, 0}};
  HANDLE readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = CreateThread(NULL, 0, drain, &captured[i], 0, NULL);
    if (readers[i] == NULL) {
      die("CreateThread");
    }
  }
  /* The event is shorter than any pipe buffer: one write, whether the tool reads it or not. A
   * tool that has already exited shows as a failed write, which is not a failure of the run. */
  DWORD written = 0;
  WriteFile(in_write, run->payload, (DWORD)strlen(run->payload), &written, NULL);
  if (!CloseHandle(in_write)) {
    die("CloseHandle");
  }
  if (WaitForMultipleObjects(2, readers, TRUE, INFINITE) == WAIT_FAILED ||
      WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED) {
    die("WaitForMultipleObjects");
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.hProcess, &code)) {
    die("GetExitCodeProcess");
  }
  /* The stand-in tool writes nothing into its home, so the home is still empty. */
  if (!RemoveDirectoryW(home)) {
    die("RemoveDirectoryW");
  }
  for (int i = 0; i < 2; ++i) {
    if (!CloseHandle(readers[i]) || !CloseHandle(captured[i].pipe)) {
      die("CloseHandle");
    }
    free(captured[i].data);
  }
  if (!CloseHandle(process.hProcess)) {
    die("CloseHandle");
  }
  free(block);
  return code == 0 ? 0 : 1;
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const int without = argc == 3 && wcscmp(argv[2], L"--no-console") == 0;
  if (argv == NULL || (argc != 2 && !without)) {
    fprintf(stderr, "usage: floor_win32 TOOL [--no-console]\n");
    return 2;
  }
  int failures = 0;
  for (unsigned i = 0; i < sizeof kRuns / sizeof kRuns[0]; ++i) {
    failures += run_once(argv[1], &kRuns[i], i, without);
  }
  LocalFree(argv);
  return failures == 0 ? 0 : 1;
}
