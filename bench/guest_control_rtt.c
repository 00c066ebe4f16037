// Runs in the qemu guest: times control requests to the emulated speakerphone through usbfs, so
// that each one goes from the guest's kernel through vhci-hcd, the bus driver and norvex and back.
// The request is GET_DESCRIPTOR(device), which the kernel never answers from its own copy when a
// program asks through usbfs.
//
// Usage: guest_control_rtt COUNT VENDOR_HEX
// Prints "n=<count> min=<us> p50=<us> p90=<us> p99=<us> max=<us>", or a reason and exit code 1.
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum {
  kRequestTypeStandardDeviceIn = 0x80,
  kRequestGetDescriptor = 0x06,
  kDescriptorDevice = 0x01,
  kDeviceDescriptorLength = 18,
  kTimeoutMs = 1000,
  kWarmUp = 10,
  kMaxCount = 100000,
};

static const char kDevices[] = "/sys/bus/usb/devices";

static int read_attribute(const char* dev, const char* name, char* out, size_t size) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s/%s", kDevices, dev, name);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  if (!fgets(out, (int)size, f)) out[0] = '\0';
  fclose(f);
  out[strcspn(out, "\n")] = '\0';
  return 0;
}

// The usbfs node of the first device with `vendor`.
static int find_node(const char* vendor, char* node, size_t size) {
  DIR* d = opendir(kDevices);
  if (!d) return -1;
  struct dirent* e;
  int found = -1;
  while (found < 0 && (e = readdir(d)) != NULL) {
    char value[64], bus[16], dev[16];
    if (e->d_name[0] == '.' || read_attribute(e->d_name, "idVendor", value, sizeof value) != 0) continue;
    if (strcmp(value, vendor) != 0) continue;
    if (read_attribute(e->d_name, "busnum", bus, sizeof bus) != 0 ||
        read_attribute(e->d_name, "devnum", dev, sizeof dev) != 0)
      continue;
    snprintf(node, size, "/dev/bus/usb/%03d/%03d", atoi(bus), atoi(dev));
    found = 0;
  }
  closedir(d);
  return found;
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: guest_control_rtt COUNT VENDOR_HEX\n");
    return 1;
  }
  int count = atoi(argv[1]);
  if (count <= 0 || count > kMaxCount) {
    fprintf(stderr, "count out of range\n");
    return 1;
  }
  char node[64];
  if (find_node(argv[2], node, sizeof node) != 0) {
    fprintf(stderr, "no device with vendor %s\n", argv[2]);
    return 1;
  }
  int fd = open(node, O_RDWR);
  if (fd < 0) {
    perror(node);
    return 1;
  }
  long long* us = calloc((size_t)count, sizeof *us);
  if (!us) return 1;
  unsigned char data[kDeviceDescriptorLength];
  for (int i = -kWarmUp; i < count; ++i) {
    struct usbdevfs_ctrltransfer ct = {
        .bRequestType = kRequestTypeStandardDeviceIn,
        .bRequest = kRequestGetDescriptor,
        .wValue = kDescriptorDevice << 8,
        .wIndex = 0,
        .wLength = sizeof data,
        .timeout = kTimeoutMs,
        .data = data,
    };
    long long t0 = now_ns();
    int n = ioctl(fd, USBDEVFS_CONTROL, &ct);
    long long t1 = now_ns();
    if (n != (int)sizeof data) {
      fprintf(stderr, "request %d: %d bytes\n", i, n);
      return 1;
    }
    if (i >= 0) us[i] = (t1 - t0) / 1000;
  }
  close(fd);
  qsort(us, (size_t)count, sizeof *us, by_value);
  printf("n=%d min=%lld p50=%lld p90=%lld p99=%lld max=%lld\n", count, us[0], us[count / 2], us[count * 9 / 10],
         us[count * 99 / 100], us[count - 1]);
  free(us);
  return 0;
}
