#pragma once
// Hands an imported device to the local kernel's USB/IP host controller (vhci-hcd) the way the
// usbip tool's attach does: one end of a connected socket pair goes to the controller's "attach"
// file together with a free port of its USB 2.0 hub, the device id and the speed; the other end
// is served like any importer's connection (without the handshake).
#include <cstdint>
#include <string>

namespace busdriver {

inline constexpr const char* kVhciDir = "/sys/devices/platform/vhci_hcd.0";

// The first free port of the USB 2.0 ("hs") hub in a vhci status file's text; -1 when none.
int free_vhci_port(const std::string& status_text);

// Attaches `kernel_fd` as device `devid` at `speed`. Returns the port used, or -1 with `error`.
int vhci_attach(const std::string& vhci_dir, int kernel_fd, uint32_t devid, uint32_t speed, std::string& error);

}  // namespace busdriver
