// The IMPORT request: the USB/IP import over the data port, handed to the kernel's vhci driver,
// and the pump that then copies bytes between the two.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_agent.h"

// The header sent and read here is two bytes of version, two of operation code and, in the reply,
// a four-byte status at offset 4.
enum {
  kSyncTimeoutMs = 10000,
  kImportReplyTimeoutMs = 10000,
  kPumpChunk = 65536,
  // USB/IP wire constants (all fields big-endian).
  kUsbipVersion = 0x0111,
  kOpReqImport = 0x8003,
  kOpRepImport = 0x0003,
  kOpHeaderSize = 8,
  kImportDeviceSize = 312,  // path 256, busid 32, busnum, devnum, speed, ids, classes
  kDevicePathSize = 256,
  kUsbSpeedHigh = 3,  // low (1), full (2) and high (3) speed use the "hs" ports
  kVhciPortFree = 4,  // VDEV_ST_NULL in the status file
};

static const char kVhciDir[] = "/sys/devices/platform/vhci_hcd.0";

// Assembles four bytes most significant first, so 00 00 01 02 gives 258.
static uint32_t be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static uint16_t be16(const unsigned char* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Drops bytes from the port until the line "ZSYNC <token>\n" has been read.
static int await_token(struct agent* agent, const char* token) {
  char want[128];
  int want_len = snprintf(want, sizeof want, "ZSYNC %s\n", token);
  int matched = 0;
  long long deadline = now_ms() + kSyncTimeoutMs;
  // A byte that breaks a partial match may itself start the line, so it counts as one matched byte
  // when it equals the first character.
  while (matched < want_len) {
    char c;
    if (read_exact(agent->data_fd, &c, 1, deadline) != 0) return -1;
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
  // Speeds up to 3 (low, full, high) pick "hs", so speed 2 looks at "hs" rows and speed 5 at "ss"
  // rows.
  const char* hub = speed <= kUsbSpeedHigh ? "hs" : "ss";
  char path[256];
  snprintf(path, sizeof path, "%s/status", kVhciDir);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  int port = -1;
  // An empty status file, even without its header line, gives -1.
  if (!fgets(line, sizeof line, f)) {  // the header line
    fclose(f);
    return -1;
  }
  while (fgets(line, sizeof line, f)) {
    char h[8];
    int p, sta;
    // The first row naming the wanted hub with the free status wins; rows that do not parse as
    // three fields are skipped.
    if (sscanf(line, "%7s %d %d", h, &p, &sta) == 3 && strcmp(h, hub) == 0 && sta == kVhciPortFree) {
      port = p;
      break;
    }
  }
  fclose(f);
  return port;
}

// Copies bytes both ways between the two descriptors until either side ends, fails or cannot be
// written.
static void pump(int a, int b) {
  char* buf = malloc(kPumpChunk);
  struct pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // Hang-up and error are read too, so a closed end reads as 0 or an error and ends the pump.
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

// Kills and reaps the pump; -1 marks that none runs, which reap_others also sets when the pump
// ended by itself.
void stop_pump(struct agent* agent) {
  if (agent->pump_pid > 0) {
    kill(agent->pump_pid, SIGKILL);
    waitpid(agent->pump_pid, NULL, 0);
    agent->pump_pid = -1;
  }
}

void import_device(struct agent* agent, const char* busid, const char* token) {
  // A pump still running would read the data port and take the sync and reply bytes meant for this
  // import.
  stop_pump(agent);
  char sync[128];
  // The agent sends its own sync line and then drops everything on the data port until the host's
  // matching line, so bytes left from an earlier import are skipped.
  int sync_len = snprintf(sync, sizeof sync, "ZSYNC %s\n", token);
  if (write_all(agent->data_fd, sync, (size_t)sync_len) != 0 || await_token(agent, token) != 0) {
    reply_text(agent, 1, "no sync with the host on %s", kDataPortName);
    return;
  }
  unsigned char req[kOpHeaderSize + kBusIdSize];
  memset(req, 0, sizeof req);
  req[0] = kUsbipVersion >> 8;
  req[1] = kUsbipVersion & 0xff;
  req[2] = kOpReqImport >> 8;
  req[3] = kOpReqImport & 0xff;
  // At most 31 bytes of the bus id are copied, so the field keeps a zero byte from the memset.
  memcpy(req + kOpHeaderSize, busid, strnlen(busid, kBusIdSize - 1));
  if (write_all(agent->data_fd, req, sizeof req) != 0) {
    reply_text(agent, 1, "cannot send the import request");
    return;
  }
  // One deadline covers both the header and the device record.
  long long deadline = now_ms() + kImportReplyTimeoutMs;
  unsigned char head[kOpHeaderSize];
  if (read_exact(agent->data_fd, head, sizeof head, deadline) != 0) {
    reply_text(agent, 1, "no import reply");
    return;
  }
  if (be16(head + 2) != kOpRepImport) {
    reply_text(agent, 1, "unexpected reply code 0x%04x", be16(head + 2));
    return;
  }
  if (be32(head + 4) != 0) {
    reply_text(agent, 1, "import refused, status %u", be32(head + 4));
    return;
  }
  unsigned char dev[kImportDeviceSize];
  if (read_exact(agent->data_fd, dev, sizeof dev, deadline) != 0) {
    reply_text(agent, 1, "short import reply");
    return;
  }
  // The numbers follow the 256-byte path and 32-byte bus id, at offset 288: busnum, devnum and
  // speed as 32-bit fields, then vendor and product as 16-bit ones.
  const unsigned char* ids = dev + kDevicePathSize + kBusIdSize;
  uint32_t busnum = be32(ids);
  uint32_t devnum = be32(ids + 4);
  uint32_t speed = be32(ids + 8);
  uint16_t vendor = be16(ids + 12);
  uint16_t product = be16(ids + 14);
  // Bus 1, device 2 gives 0x10002, that is 65538.
  uint32_t devid = (busnum << 16) | devnum;

  int port = free_vhci_port(speed);
  if (port < 0) {
    reply_text(agent, 1, "no free vhci port (is vhci-hcd loaded?)");
    return;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    reply_text(agent, 1, "socketpair: %s", strerror(errno));
    return;
  }
  char attach_path[256];
  snprintf(attach_path, sizeof attach_path, "%s/attach", kVhciDir);
  char attach[128];
  // The driver is given this process's descriptor number for the kernel's end of the socket pair.
  int attach_len = snprintf(attach, sizeof attach, "%d %d %u %u", port, pair[0], devid, speed);
  int afd = open(attach_path, O_WRONLY | O_CLOEXEC);
  if (afd < 0 || write(afd, attach, (size_t)attach_len) != attach_len) {
    int err = errno;
    if (afd >= 0) close(afd);
    close(pair[0]);
    close(pair[1]);
    reply_text(agent, 1, "vhci attach \"%s\": %s", attach, strerror(err));
    return;
  }
  close(afd);
  // The kernel holds its own reference to its end.
  close(pair[0]);
  pid_t pid = fork();
  if (pid == 0) {
    close(agent->control_fd);
    pump(agent->data_fd, pair[1]);
    _exit(0);
  }
  // The child has its own copy of this end; the parent closes it whether or not the fork worked.
  close(pair[1]);
  if (pid < 0) {
    reply_text(agent, 1, "fork: %s", strerror(errno));
    return;
  }
  // Kept so the next import or stop_pump kills it before the data port is used again.
  agent->pump_pid = pid;
  reply_text(agent, 0, "port=%d devid=%u speed=%u vendor=%04x product=%04x", port, devid, speed, vendor, product);
}
