/* Times whole programs on Windows from inside, so that a comparison under wine does not also
 * time wine's own start from the Linux side. Each round runs every command once, the order
 * rotated by one each round so that every command runs in every position equally often; each
 * run's wall time is taken from CreateProcessW to the end of the wait. Prints one line per
 * command: its name and the median in seconds.
 *
 * Usage: time_win32 ROUNDS NAME COMMAND_LINE [NAME COMMAND_LINE ...]
 * Standard output and error of the commands go to NUL. Exits 1 when a command fails to start
 * or exits with a code other than 0.
 */

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* After windows.h, which declares what it uses. */
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define MAX_COMMANDS 16
#define MAX_ROUNDS 1000

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double run(const wchar_t* command_line, HANDLE null_device, double ticks_per_second) {
  /* CreateProcessW may write into the command line. */
  const size_t length = wcslen(command_line) + 1;
  wchar_t* writable = malloc(length * sizeof *writable);
  if (writable == NULL) {
    fprintf(stderr, "time_win32: out of memory\n");
    exit(1);
  }
  memcpy(writable, command_line, length * sizeof *writable);
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device;
  startup.hStdOutput = null_device;
  startup.hStdError = null_device;
  PROCESS_INFORMATION process;
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(NULL, writable, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "time_win32: cannot start %ls: error %lu\n", command_line,
            (unsigned long)GetLastError());
    exit(1);
  }
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    fprintf(stderr, "time_win32: cannot wait for %ls: error %lu\n", command_line,
            (unsigned long)GetLastError());
    exit(1);
  }
  QueryPerformanceCounter(&end);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.hProcess, &code) || code != 0) {
    fprintf(stderr, "time_win32: %ls exited with 0x%lx\n", command_line, (unsigned long)code);
    exit(1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  free(writable);
  return (double)(end.QuadPart - start.QuadPart) / ticks_per_second;
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL || argc < 4 || argc % 2 != 0 || (argc - 2) / 2 > MAX_COMMANDS) {
    fprintf(stderr, "usage: time_win32 ROUNDS NAME COMMAND_LINE [NAME COMMAND_LINE ...]\n");
    return 2;
  }
  const int rounds = _wtoi(argv[1]);
  if (rounds < 1 || rounds > MAX_ROUNDS) {
    fprintf(stderr, "time_win32: ROUNDS must be 1 to %d\n", MAX_ROUNDS);
    return 2;
  }
  const int count = (argc - 2) / 2;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
  HANDLE null_device =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, NULL);
  if (null_device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "time_win32: cannot open NUL: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  static double samples[MAX_COMMANDS][MAX_ROUNDS];
  for (int round = 0; round < rounds; ++round) {
    for (int j = 0; j < count; ++j) {
      const int which = (round + j) % count;
      samples[which][round] = run(argv[3 + 2 * which], null_device, (double)frequency.QuadPart);
    }
  }
  for (int which = 0; which < count; ++which) {
    qsort(samples[which], (size_t)rounds, sizeof samples[which][0], compare_doubles);
    const double median = rounds % 2
                              ? samples[which][rounds / 2]
                              : (samples[which][rounds / 2 - 1] + samples[which][rounds / 2]) / 2;
    printf("%ls %.6f\n", argv[2 + 2 * which], median);
  }
  CloseHandle(null_device);
  LocalFree(argv);
  return 0;
}
