/* The least a program can do to make the suite's four tool runs, with nothing of the suite's own
 * choices in it: C and libc only. For each run, a fresh private home from mkdtemp, the tool
 * started by posix_spawn on three pipes of the system's default size, the event written, one
 * poll loop that keeps both outputs in buffers grown by realloc, a wait, and the home removed.
 * No judging, no decoding. Timing the suite against this shows what the suite costs.
 *
 * Usage: floor_plain TOOL. Exits 0 when every run could be made and the tool exited 0 each time.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#define SESSION "00000000-0000-4000-8000-000000000000"

struct run {
  const char* payload;
  /* Set on top of the shared settings; NULL-terminated. */
  const char* extra_env[3];
};

/* The suite's four cases, in the order it starts them. */
static const struct run kRuns[] = {
    {"{\"source\":\"clear\",\"session_id\":\"" SESSION "\"}",
     {"YURN_SESSION_ID=" SESSION, "VTL_TRAMPOLINE_GUARD=1", NULL}},
    {"{\"source\":\"startup\",\"session_id\":\"" SESSION "\"}", {NULL}},
    {"{\"source\":\"startup\",\"agent_type\":\"orlume\",\"session_id\":\"" SESSION "\"}", {NULL}},
    {"{\"source\":\"startup\",\"session_id\":\"" SESSION "\"}", {"YURN_HANDOFF_CHILD=1", NULL}},
};

/* What every run removes from the inherited environment, or sets itself. */
static const char* const kDropped[] = {
    "VTL_HOME=",
    "HOME=",
    "USERPROFILE=",
    "YURN_HANDOFF_CHILD=",
    "VTL_TRAMPOLINE_GUARD=",
    "YURN_ECHO_COMMUNE=",
    "YURN_SKIP_RESUME=",
    "CLAUDE_CODE_TEAM_NAME=",
    "YURN_SESSION_ID=",
};

static void die(const char* what, const char* on, int error) {
  fprintf(stderr, "floor_plain: %s%s%s: %s\n", what, on ? " " : "", on ? on : "", strerror(error));
  exit(1);
}

struct capture {
  char* data;
  size_t size;
  size_t capacity;
};

/* Reads once from `fd` into `c`; 0 at end of input. */
static int read_into(struct capture* c, int fd) {
  if (c->capacity - c->size < 4096) {
    const size_t grown = c->capacity == 0 ? 16384 : c->capacity * 2;
    char* moved = realloc(c->data, grown);
    if (moved == NULL) {
      die("realloc", NULL, ENOMEM);
    }
    c->data = moved;
    c->capacity = grown;
  }
  const ssize_t got = read(fd, c->data + c->size, c->capacity - c->size);
  if (got < 0) {
    if (errno == EINTR) {
      return 1;
    }
    die("read", NULL, errno);
  }
  c->size += (size_t)got;
  return got > 0;
}

static int dropped(const char* entry) {
  for (size_t i = 0; i < sizeof kDropped / sizeof kDropped[0]; ++i) {
    if (strncmp(entry, kDropped[i], strlen(kDropped[i])) == 0) {
      return 1;
    }
  }
  return 0;
}

static char* joined(const char* name, const char* value) {
  const size_t length = strlen(name) + strlen(value) + 1;
  char* entry = malloc(length);
  if (entry == NULL) {
    die("malloc", NULL, ENOMEM);
  }
  snprintf(entry, length, "%s%s", name, value);
  return entry;
}

static int run_once(const char* tool, const struct run* run) {
  const char* base = getenv("TMPDIR");
  if (base == NULL || *base == '\0') {
    base = "/tmp";
  }
  char* home = joined(base, "/floor-plain-XXXXXX");
  if (mkdtemp(home) == NULL) {
    die("mkdtemp", home, errno);
  }

  size_t count = 0;
  while (environ[count] != NULL) {
    ++count;
  }
  char** envp = malloc((count + 3 + 3 + 1) * sizeof *envp);
  if (envp == NULL) {
    die("malloc", NULL, ENOMEM);
  }
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!dropped(environ[i])) {
      envp[used++] = environ[i];
    }
  }
  char* own[3] = {joined("VTL_HOME=", home), joined("HOME=", home), joined("USERPROFILE=", home)};
  for (int i = 0; i < 3; ++i) {
    envp[used++] = own[i];
  }
  for (int i = 0; run->extra_env[i] != NULL; ++i) {
    envp[used++] = (char*)run->extra_env[i];
  }
  envp[used] = NULL;

  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    die("pipe2", NULL, errno);
  }
  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  if (error != 0) {
    die("posix_spawn_file_actions", NULL, error);
  }
  char* argv[] = {(char*)tool, "plugin-session-start", NULL};
  pid_t pid = -1;
  error = posix_spawn(&pid, tool, &actions, NULL, argv, envp);
  if (error != 0) {
    die("posix_spawn", tool, error);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (close(in[0]) != 0 || close(out[1]) != 0 || close(err[1]) != 0) {
    die("close", NULL, errno);
  }

  /* An event shorter than PIPE_BUF goes into an empty pipe whole and at once, whether the tool
   * reads it or not, so it needs no place in the poll loop. A tool that has already exited
   * shows as EPIPE, which is not a failure to make the run. */
  const size_t length = strlen(run->payload);
  if (length > PIPE_BUF) {
    die("event longer than PIPE_BUF", run->payload, EMSGSIZE);
  }
  const ssize_t written = write(in[1], run->payload, length);
  if (written < 0 && errno != EPIPE) {
    die("write", NULL, errno);
  }
  if (close(in[1]) != 0) {
    die("close", NULL, errno);
  }

  struct capture captured[2] = {{NULL, 0, 0}, {NULL, 0, 0}};
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      die("poll", NULL, errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_into(&captured[i], fds[i].fd)) {
        if (close(fds[i].fd) != 0) {
          die("close", NULL, errno);
        }
        /* poll skips negative descriptors. */
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      die("waitpid", tool, errno);
    }
  }
  /* The stand-in tool writes nothing into its home, so the home is still empty. */
  if (rmdir(home) != 0) {
    die("rmdir", home, errno);
  }
  free(captured[0].data);
  free(captured[1].data);
  for (int i = 0; i < 3; ++i) {
    free(own[i]);
  }
  free(envp);
  free(home);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_plain TOOL\n");
    return 2;
  }
  /* A tool that exits before reading its event must show as a failed write, not end this. */
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    die("signal", NULL, errno);
  }
  int failures = 0;
  for (size_t i = 0; i < sizeof kRuns / sizeof kRuns[0]; ++i) {
    failures += run_once(argv[1], &kRuns[i]);
  }
  return failures == 0 ? 0 : 1;
}
