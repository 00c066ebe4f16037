// The agent's two virtio-serial ports: finding them, reading and writing them, and the control
// port's lines and answers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "guest_agent.h"

enum { kPortWaitMs = 20000 };

const char kControlPortName[] = "zelto.0";
const char kDataPortName[] = "zelto.1";

long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void log_console(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "zelto-guest-agent: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

int write_all(int fd, const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

// Reads exactly `size` bytes or fails at end of stream or when the deadline passes.
int read_exact(int fd, void* data, size_t size, long long deadline) {
  char* p = data;
  while (size > 0) {
    long long left = deadline - now_ms();
    if (left <= 0) return -1;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t n = read(fd, p, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return -1;
    if (n == 0) {
      // A virtio port reads as ended until the guest learns that the host has connected.
      usleep(kPollStepMs * 1000);
      continue;
    }
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

// Finds /dev/<port> for a virtio-serial port name, waiting for the driver to create it.
int open_port(const char* name) {
  long long deadline = now_ms() + kPortWaitMs;
  while (now_ms() < deadline) {
    DIR* dir = opendir("/sys/class/virtio-ports");
    if (dir) {
      struct dirent* e;
      while ((e = readdir(dir)) != NULL) {
        if (e->d_name[0] == '.') continue;
        char path[512];
        snprintf(path, sizeof path, "/sys/class/virtio-ports/%s/name", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        char found[128] = "";
        if (fgets(found, sizeof found, f)) found[strcspn(found, "\n")] = 0;
        fclose(f);
        if (strcmp(found, name) == 0) {
          char dev[512];
          snprintf(dev, sizeof dev, "/dev/%s", e->d_name);
          int fd = open(dev, O_RDWR | O_CLOEXEC);
          if (fd >= 0) {
            closedir(dir);
            return fd;
          }
        }
      }
      closedir(dir);
    }
    usleep(kPollStepMs * 1000);
  }
  return -1;
}

void reply(struct agent* agent, int code, const char* data, size_t size) {
  char head[64];
  int n = snprintf(head, sizeof head, "DONE %d %zu\n", code, size);
  if (write_all(agent->control_fd, head, (size_t)n) != 0 || write_all(agent->control_fd, data, size) != 0)
    log_console("cannot write to the host");
}

void reply_text(struct agent* agent, int code, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if ((size_t)n >= sizeof text) n = sizeof text - 1;
  reply(agent, code, text, (size_t)n);
}

// One line from the control port, without its newline.
int read_line(struct agent* agent, char* line, size_t size) {
  char* buf = agent->control_buf;
  size_t have = agent->control_have;
  for (;;) {
    char* nl = memchr(buf, '\n', have);
    if (nl) {
      size_t len = (size_t)(nl - buf);
      if (len >= size) len = size - 1;
      memcpy(line, buf, len);
      line[len] = 0;
      have -= (size_t)(nl - buf) + 1;
      memmove(buf, nl + 1, have);
      agent->control_have = have;
      return 1;
    }
    if (have == sizeof agent->control_buf) have = 0;  // an over-long line is dropped
    ssize_t n = read(agent->control_fd, buf + have, sizeof agent->control_buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      agent->control_have = have;
      return -1;
    }
    if (n == 0) {
      // The host is not (or no longer) connected: wait for it.
      usleep(kPollStepMs * 1000);
      reap_others(agent);
      continue;
    }
    have += (size_t)n;
  }
}
