// The RUN and PUT requests: a shell command with its output, a file from the host, and the
// children process 1 reaps.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_agent.h"

enum {
  kMaxOutput = 4 * 1024 * 1024,
  kPutTimeoutMs = 60000,
  kTimeoutExitCode = 124,
  kSignalExitBase = 128,
};

// Children that are not ours (orphans re-parented to process 1) are reaped here; a pump that
// ended is forgotten.
void reap_others(struct agent* agent) {
  pid_t pid;
  while ((pid = waitpid(-1, NULL, WNOHANG)) > 0) {
    if (pid == agent->pump_pid) agent->pump_pid = -1;
  }
}

void run_command(struct agent* agent, long timeout_ms, const char* command) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    reply_text(agent, kUnknownRequestCode, "pipe: %s", strerror(errno));
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    reply_text(agent, kUnknownRequestCode, "fork: %s", strerror(errno));
    return;
  }
  if (pid == 0) {
    setsid();
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    _exit(kUnknownRequestCode);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);

  char* output = malloc(kMaxOutput);
  size_t used = 0;
  long long deadline = now_ms() + timeout_ms;
  int status = 0;
  int exited = 0;
  int timed_out = 0;
  int pipe_open = 1;
  // Reads until the command has ended and its output is drained; output of processes it left
  // running in the background does not keep the answer waiting.
  while (!exited) {
    struct pollfd pfd = {out[0], POLLIN, 0};
    int r = pipe_open ? poll(&pfd, 1, kPollStepMs) : (usleep(kPollStepMs * 1000), 0);
    if (r > 0) {
      ssize_t n = read(out[0], output + used, kMaxOutput - used);
      if (n > 0) {
        used += (size_t)n;
        if (used == kMaxOutput) used = kMaxOutput / 2;  // keeps the newest half of a flood
      } else if (n == 0) {
        pipe_open = 0;
      }
    }
    if (waitpid(pid, &status, WNOHANG) == pid) exited = 1;
    if (!exited && now_ms() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = 1;
      timed_out = 1;
    }
  }
  for (;;) {
    ssize_t n = read(out[0], output + used, kMaxOutput - used);
    if (n <= 0) break;
    used += (size_t)n;
    if (used == kMaxOutput) break;
  }
  close(out[0]);
  int code = timed_out           ? kTimeoutExitCode
             : WIFEXITED(status) ? WEXITSTATUS(status)
                                 : kSignalExitBase + WTERMSIG(status);
  reply(agent, code, output, used);
  free(output);
}

// Writes the next `size` bytes of the control port (those already buffered first) to `path`.
void put_file(struct agent* agent, size_t size, const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  long long deadline = now_ms() + kPutTimeoutMs;
  char chunk[kMaxLine];
  while (size > 0) {
    size_t n;
    if (agent->control_have > 0) {
      n = agent->control_have < size ? agent->control_have : size;
      memcpy(chunk, agent->control_buf, n);
      agent->control_have -= n;
      memmove(agent->control_buf, agent->control_buf + n, agent->control_have);
    } else {
      n = size < sizeof chunk ? size : sizeof chunk;
      if (read_exact(agent->control_fd, chunk, n, deadline) != 0) {
        if (fd >= 0) close(fd);
        reply_text(agent, 1, "short file from the host");
        return;
      }
    }
    if (fd >= 0 && write_all(fd, chunk, n) != 0 && err == 0) err = errno;
    size -= n;
  }
  if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    reply_text(agent, 1, "%s: %s", path, strerror(err));
  } else {
    reply_text(agent, 0, "");
  }
}
