/*
 * Finds a free port on the controller's USB 2.0 hub by parsing its status file, then writes the
 * port, socket descriptor, device id and speed to its attach file. Each failing step returns -1
 * with the reason in the error text, and the attach file is written only after every earlier step
 * has succeeded.
 */
#include "busdriver/vhci_attach.h"

#include <cstring>
#include <sstream>

#include "platform/net/socket_server.h"

namespace busdriver {

namespace {

constexpr const char* kHighSpeedHub = "hs";
// The controller's port states (drivers/usb/usbip/usbip_common.h): a port without a device.
constexpr int kPortStateNull = 4;

}  // namespace

int free_vhci_port(const std::string& status_text) {
  std::istringstream lines(status_text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hub;
    int port = -1;
    int state = -1;
    // Stream extraction reads "0002" as 2 and "004" as 4, so a line "hs 0002 004 ..." yields port
    // 2; the heading fails at the port field and is skipped.
    if (!(fields >> hub >> port >> state)) continue;  // the heading, or a line of another form
    if (hub == kHighSpeedHub && state == kPortStateNull) return port;
  }
  return -1;
}

int vhci_attach(const std::string& vhci_dir, int kernel_fd, uint32_t devid, uint32_t speed, std::string& error) {
  std::string status;
  if (int e = platform::read_text_file(vhci_dir + "/status", status); e != 0) {
    error = "no vhci-hcd here (" + vhci_dir + "/status: " + std::strerror(e) + ")";
    return -1;
  }
  const int port = free_vhci_port(status);
  if (port < 0) {
    error = "vhci-hcd has no free USB 2.0 port";
    return -1;
  }
  if (int e = platform::set_blocking(kernel_fd); e != 0) {
    error = std::string("cannot prepare the socket: ") + std::strerror(e);
    return -1;
  }
  const std::string command = std::to_string(port) + " " + std::to_string(kernel_fd) + " " + std::to_string(devid) +
                              " " + std::to_string(speed);
  if (int e = platform::write_attribute(vhci_dir + "/attach", command); e != 0) {
    error = "vhci-hcd refused \"" + command + "\": " + std::strerror(e);
    return -1;
  }
  return port;
}

}  // namespace busdriver
