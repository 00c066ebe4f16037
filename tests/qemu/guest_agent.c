// The test guest's agent: process 1 of the guest, it serves the host over two virtio-serial
// ports.
//
// Port "zelto.0" carries requests, one line each, and answers "DONE <code> <length>\n" followed
// by <length> bytes of output:
//   PING                      -> code 0, "pong"
//   RUN <timeout_ms> <command> -> the command's exit code (124 on time-out) and its output
//   PUT <length> <path>       -> the next <length> bytes on the port become the file <path>
//   IMPORT <busid> <token>    -> imports a USB/IP device over port "zelto.1" (below)
//   POWEROFF                  -> answers, then powers the guest off
// On start it sends "HELLO zelto-guest-agent <uptime_ms>\n".
//
// Port "zelto.1" is a byte stream the host relays to a USB/IP server, one connection per host
// attachment. Bytes of an earlier import may still be in flight in either direction, so each
// import starts with the line "ZSYNC <token>\n" sent both ways; each side drops what comes
// before the other's token. Then the agent sends OP_REQ_IMPORT, reads OP_REP_IMPORT, gives one
// end of a stream socket pair to the kernel's vhci attach file and copies bytes between the
// other end and the port until either side closes.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  kPortWaitMs = 20000,
  kPollStepMs = 50,
  kSyncTimeoutMs = 10000,
  kImportReplyTimeoutMs = 10000,
  kMaxLine = 4096,
  kMaxOutput = 4 * 1024 * 1024,
  kMaxPut = 64 * 1024 * 1024,
  kPutTimeoutMs = 60000,
  kPumpChunk = 65536,
  kTimeoutExitCode = 124,
  kUnknownRequestCode = 127,
  kSignalExitBase = 128,
  // USB/IP wire constants (all fields big-endian).
  kUsbipVersion = 0x0111,
  kOpReqImport = 0x8003,
  kOpRepImport = 0x0003,
  kBusIdSize = 32,
  kOpHeaderSize = 8,
  kImportDeviceSize = 312,  // path 256, busid 32, busnum, devnum, speed, ids, classes
  kDevicePathSize = 256,
  kUsbSpeedHigh = 3,         // low (1), full (2) and high (3) speed use the "hs" ports
  kVhciPortFree = 4,         // VDEV_ST_NULL in the status file
};

static const char kControlPortName[] = "zelto.0";
static const char kDataPortName[] = "zelto.1";
static const char kVhciDir[] = "/sys/devices/platform/vhci_hcd.0";

static int control_fd = -1;
static int data_fd = -1;
static pid_t pump_pid = -1;
// Bytes read from the control port and not yet used.
static char control_buf[kMaxLine];
static size_t control_have = 0;

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void log_console(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "zelto-guest-agent: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

static int write_all(int fd, const void* data, size_t size) {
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
static int read_exact(int fd, void* data, size_t size, long long deadline) {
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
static int open_port(const char* name) {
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

static void reply(int code, const char* data, size_t size) {
  char head[64];
  int n = snprintf(head, sizeof head, "DONE %d %zu\n", code, size);
  if (write_all(control_fd, head, (size_t)n) != 0 || write_all(control_fd, data, size) != 0)
    log_console("cannot write to the host");
}

static void reply_text(int code, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if ((size_t)n >= sizeof text) n = sizeof text - 1;
  reply(code, text, (size_t)n);
}

// Children that are not ours (orphans re-parented to process 1) are reaped here; a pump that
// ended is forgotten.
static void reap_others(void) {
  pid_t pid;
  while ((pid = waitpid(-1, NULL, WNOHANG)) > 0) {
    if (pid == pump_pid) pump_pid = -1;
  }
}

static void run_command(long timeout_ms, const char* command) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    reply_text(kUnknownRequestCode, "pipe: %s", strerror(errno));
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    reply_text(kUnknownRequestCode, "fork: %s", strerror(errno));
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
  int code = timed_out ? kTimeoutExitCode
             : WIFEXITED(status) ? WEXITSTATUS(status)
                                 : kSignalExitBase + WTERMSIG(status);
  reply(code, output, used);
  free(output);
}

static uint32_t be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static uint16_t be16(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Drops bytes from the port until the line "ZSYNC <token>\n" has been read.
static int await_token(const char* token) {
  char want[128];
  int want_len = snprintf(want, sizeof want, "ZSYNC %s\n", token);
  int matched = 0;
  long long deadline = now_ms() + kSyncTimeoutMs;
  while (matched < want_len) {
    char c;
    if (read_exact(data_fd, &c, 1, deadline) != 0) return -1;
    if (c == want[matched]) {
      matched++;
    } else {
      matched = (c == want[0]) ? 1 : 0;
    }
  }
  return 0;
}

// A free root-hub port of the first vhci controller that suits the speed, or -1.
static int free_vhci_port(uint32_t speed) {
  const char* hub = speed <= kUsbSpeedHigh ? "hs" : "ss";
  char path[256];
  snprintf(path, sizeof path, "%s/status", kVhciDir);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  int port = -1;
  if (!fgets(line, sizeof line, f)) {  // the header line
    fclose(f);
    return -1;
  }
  while (fgets(line, sizeof line, f)) {
    char h[8];
    int p, sta;
    if (sscanf(line, "%7s %d %d", h, &p, &sta) == 3 && strcmp(h, hub) == 0 && sta == kVhciPortFree) {
      port = p;
      break;
    }
  }
  fclose(f);
  return port;
}

static void pump(int a, int b) {
  char* buf = malloc(kPumpChunk);
  struct pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(pfd[i].fd, buf, kPumpChunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || write_all(pfd[1 - i].fd, buf, (size_t)n) != 0) {
        free(buf);
        return;
      }
    }
  }
  free(buf);
}

// Writes the next `size` bytes of the control port (those already buffered first) to `path`.
static void put_file(size_t size, const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  long long deadline = now_ms() + kPutTimeoutMs;
  char chunk[kMaxLine];
  while (size > 0) {
    size_t n;
    if (control_have > 0) {
      n = control_have < size ? control_have : size;
      memcpy(chunk, control_buf, n);
      control_have -= n;
      memmove(control_buf, control_buf + n, control_have);
    } else {
      n = size < sizeof chunk ? size : sizeof chunk;
      if (read_exact(control_fd, chunk, n, deadline) != 0) {
        if (fd >= 0) close(fd);
        reply_text(1, "short file from the host");
        return;
      }
    }
    if (fd >= 0 && write_all(fd, chunk, n) != 0 && err == 0) err = errno;
    size -= n;
  }
  if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    reply_text(1, "%s: %s", path, strerror(err));
  } else {
    reply_text(0, "");
  }
}

static void stop_pump(void) {
  if (pump_pid > 0) {
    kill(pump_pid, SIGKILL);
    waitpid(pump_pid, NULL, 0);
    pump_pid = -1;
  }
}

static void import_device(const char* busid, const char* token) {
  stop_pump();
  char sync[128];
  int sync_len = snprintf(sync, sizeof sync, "ZSYNC %s\n", token);
  if (write_all(data_fd, sync, (size_t)sync_len) != 0 || await_token(token) != 0) {
    reply_text(1, "no sync with the host on %s", kDataPortName);
    return;
  }
  unsigned char req[kOpHeaderSize + kBusIdSize];
  memset(req, 0, sizeof req);
  req[0] = kUsbipVersion >> 8;
  req[1] = kUsbipVersion & 0xff;
  req[2] = kOpReqImport >> 8;
  req[3] = kOpReqImport & 0xff;
  memcpy(req + kOpHeaderSize, busid, strnlen(busid, kBusIdSize - 1));
  if (write_all(data_fd, req, sizeof req) != 0) {
    reply_text(1, "cannot send the import request");
    return;
  }
  long long deadline = now_ms() + kImportReplyTimeoutMs;
  unsigned char head[kOpHeaderSize];
  if (read_exact(data_fd, head, sizeof head, deadline) != 0) {
    reply_text(1, "no import reply");
    return;
  }
  if (be16(head + 2) != kOpRepImport) {
    reply_text(1, "unexpected reply code 0x%04x", be16(head + 2));
    return;
  }
  if (be32(head + 4) != 0) {
    reply_text(1, "import refused, status %u", be32(head + 4));
    return;
  }
  unsigned char dev[kImportDeviceSize];
  if (read_exact(data_fd, dev, sizeof dev, deadline) != 0) {
    reply_text(1, "short import reply");
    return;
  }
  const unsigned char* ids = dev + kDevicePathSize + kBusIdSize;
  uint32_t busnum = be32(ids);
  uint32_t devnum = be32(ids + 4);
  uint32_t speed = be32(ids + 8);
  uint16_t vendor = be16(ids + 12);
  uint16_t product = be16(ids + 14);
  uint32_t devid = (busnum << 16) | devnum;

  int port = free_vhci_port(speed);
  if (port < 0) {
    reply_text(1, "no free vhci port (is vhci-hcd loaded?)");
    return;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    reply_text(1, "socketpair: %s", strerror(errno));
    return;
  }
  char attach_path[256];
  snprintf(attach_path, sizeof attach_path, "%s/attach", kVhciDir);
  char attach[128];
  int attach_len = snprintf(attach, sizeof attach, "%d %d %u %u", port, pair[0], devid, speed);
  int afd = open(attach_path, O_WRONLY | O_CLOEXEC);
  if (afd < 0 || write(afd, attach, (size_t)attach_len) != attach_len) {
    int err = errno;
    if (afd >= 0) close(afd);
    close(pair[0]);
    close(pair[1]);
    reply_text(1, "vhci attach \"%s\": %s", attach, strerror(err));
    return;
  }
  close(afd);
  // The kernel holds its own reference to its end.
  close(pair[0]);
  pid_t pid = fork();
  if (pid == 0) {
    close(control_fd);
    pump(data_fd, pair[1]);
    _exit(0);
  }
  close(pair[1]);
  if (pid < 0) {
    reply_text(1, "fork: %s", strerror(errno));
    return;
  }
  pump_pid = pid;
  reply_text(0, "port=%d devid=%u speed=%u vendor=%04x product=%04x", port, devid, speed, vendor,
             product);
}

// One line from the control port, without its newline.
static int read_line(char* line, size_t size) {
  char* buf = control_buf;
  size_t have = control_have;
  for (;;) {
    char* nl = memchr(buf, '\n', have);
    if (nl) {
      size_t len = (size_t)(nl - buf);
      if (len >= size) len = size - 1;
      memcpy(line, buf, len);
      line[len] = 0;
      have -= (size_t)(nl - buf) + 1;
      memmove(buf, nl + 1, have);
      control_have = have;
      return 1;
    }
    if (have == sizeof control_buf) have = 0;  // an over-long line is dropped
    ssize_t n = read(control_fd, buf + have, sizeof control_buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      control_have = have;
      return -1;
    }
    if (n == 0) {
      // The host is not (or no longer) connected: wait for it.
      usleep(kPollStepMs * 1000);
      reap_others();
      continue;
    }
    have += (size_t)n;
  }
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  control_fd = open_port(kControlPortName);
  if (control_fd < 0) {
    log_console("no virtio port %s", kControlPortName);
    return 1;
  }
  data_fd = open_port(kDataPortName);
  if (data_fd < 0) log_console("no virtio port %s: imports are not possible", kDataPortName);

  char hello[128];
  int n = snprintf(hello, sizeof hello, "HELLO zelto-guest-agent %lld\n", now_ms());
  write_all(control_fd, hello, (size_t)n);
  log_console("ready");

  char line[kMaxLine];
  for (;;) {
    if (read_line(line, sizeof line) < 0) {
      usleep(kPollStepMs * 1000);
      continue;
    }
    reap_others();
    if (strcmp(line, "PING") == 0) {
      reply_text(0, "pong");
    } else if (strncmp(line, "RUN ", 4) == 0) {
      char* rest = line + 4;
      char* end = NULL;
      long timeout_ms = strtol(rest, &end, 10);
      if (end == rest || *end != ' ' || timeout_ms <= 0) {
        reply_text(kUnknownRequestCode, "RUN needs a time-out and a command");
        continue;
      }
      run_command(timeout_ms, end + 1);
    } else if (strncmp(line, "PUT ", 4) == 0) {
      char* end = NULL;
      unsigned long size = strtoul(line + 4, &end, 10);
      if (end == line + 4 || *end != ' ' || size > kMaxPut) {
        // The length is unknown or refused: the bytes that follow cannot be told from requests.
        reply_text(kUnknownRequestCode, "PUT needs a length up to %d and a path", kMaxPut);
        continue;
      }
      put_file(size, end + 1);
    } else if (strncmp(line, "IMPORT ", 7) == 0) {
      char busid[kBusIdSize], token[64];
      if (data_fd < 0) {
        reply_text(1, "no port %s", kDataPortName);
      } else if (sscanf(line + 7, "%31s %63s", busid, token) != 2) {
        reply_text(kUnknownRequestCode, "IMPORT needs a bus id and a token");
      } else {
        import_device(busid, token);
      }
    } else if (strcmp(line, "POWEROFF") == 0) {
      reply_text(0, "bye");
      stop_pump();
      sync();
      reboot(RB_POWER_OFF);
    } else {
      reply_text(kUnknownRequestCode, "unknown request");
    }
  }
}
