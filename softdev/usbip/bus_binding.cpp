/*
 * Binds the emulated device to the virtual bus driver. The plug-in record takes its product id
 * from the re-route table, which is keyed by a pair of render and capture rates.
 * zelto_load_usb_device runs, in order, the node lookup, the open of the bus handle, the port
 * status query and the plug-in on the first free port, and returns that port;
 * zelto_unplug_usb_device takes the handle and that port to unplug it again.
 */
#include "softdev/usbip/bus_binding.h"
#include "common/deskphone_identity.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/bus_presence.h"

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/settings.h"
#include "platform/os/clock.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/vbus_ids.h"

namespace zelto::softdev {

namespace {

constexpr uint32_t kRate16k = 16000;
constexpr uint32_t kRate48k = 48000;
constexpr uint32_t kUnplugPauseMs = 2000;

// The re-route mode's rate pairs and the id each one names, with the line the session logs for it.
struct RatePairId {
  uint32_t pb_rate;
  uint32_t cp_rate;
  uint16_t product_id;
  const char* log_text;
};
// Only these four pairs have their own product id; any other pair, or any non-zero playback mode,
// falls back to USB_PID_PLAYBACK.
constexpr RatePairId kRatePairIds[] = {
    {kRate48k, kRate48k, USB_PID_48K_48K, "device_desc.idVendor = 0x0046\n"},
    {kRate48k, kRate16k, USB_PID_48K_16K, "device_desc.idVendor = 0x0048\n"},
    {kRate16k, kRate16k, USB_PID_16K_16K, "device_desc.idVendor = 0x0047\n"},
    {kRate16k, kRate48k, USB_PID_16K_48K, "device_desc.idVendor = 0x0049\n"},
};

// Only mode 0 consults the table, and the first entry matching both rates wins: 48000 playback
// with 16000 capture gives the USB_PID_48K_16K entry; otherwise nullptr.
const RatePairId* rate_pair(uint32_t playback_mode, uint32_t pb_rate, uint32_t cp_rate) {
  if (playback_mode != 0) return nullptr;
  for (const auto& pair : kRatePairIds) {
    if (pair.pb_rate == pb_rate && pair.cp_rate == cp_rate) return &pair;
  }
  return nullptr;
}

// The first string of the hardware-id property, compared byte for byte.
bool is_bus_node(const platform::DeviceNode& node) {
  // An empty hardware-id list never matches, and only the first id is compared, so a node listing
  // the bus id later is skipped.
  return !node.hardware_ids.empty() && node.hardware_ids.front() == kVbusHardwareId;
}

}  // namespace

uint16_t vbus_product_id(uint32_t playback_mode, uint32_t pb_rate, uint32_t cp_rate) {
  const RatePairId* pair = rate_pair(playback_mode, pb_rate, cp_rate);
  return pair != nullptr ? pair->product_id : USB_PID_PLAYBACK;
}

VbusPlugInRecord zelto_fill_plugin_record(const SoftDevice& sd, const Settings& settings) {
  // Both rates are read once, so the product id and the logged line describe the same pair even if
  // the rates change meanwhile.
  const uint32_t pb_rate = sd.pb_samp_freq.load();
  const uint32_t cp_rate = sd.cp_samp_freq.load();
  VbusPlugInRecord r;
  r.device_id = kVbusDeviceId;
  r.vendor_id = static_cast<uint16_t>(settings.USB_VENDOR_ID);
  r.product_id = vbus_product_id(settings.PLAYBACK_MODE_EN, pb_rate, cp_rate);
  r.device_release = kVbusDeviceRelease;
  r.speed = kVbusSpeedFull;
  r.interface_count = kVbusInterfaceCount;
  // Logged only when a table entry matched, that is in mode 0 with one of the four rate pairs.
  if (const RatePairId* pair = rate_pair(settings.PLAYBACK_MODE_EN, pb_rate, cp_rate))
    log_msg(ZELTO_DBG_DBG, "%s", pair->log_text);
  return r;
}

void zelto_usb_device_existence_path(const VbusDeviceInfoSet& set, char* path) {
  // Nodes are tried in index order; the first bus node ends the loop whatever its path holds.
  for (std::size_t index = 0; index < set.size(); ++index) {
    const platform::DeviceNode& node = set[index];
    if (!is_bus_node(node)) continue;
    log_msg(ZELTO_DBG_DBG, "Matched the name\n");
    // The element's device interface: a node without an interface path has none to enumerate.
    if (node.interface_path.empty()) {
      LOG_ERR("error occurred device interface (%ld)\n", static_cast<long>(platform::kErrorNoMoreItems));
    } else if (node.interface_path.size() < kVbusPathSize) {
      std::memcpy(path, node.interface_path.c_str(), node.interface_path.size() + 1);
    }
    break;
  }
  // Relies on the caller's zeroed buffer; this also reports a bus node whose path was empty or too
  // long.
  if (path[0] == '\0') LOG_ERR("failed to match path from device information set\n");
}

char* zelto_fetch_pnp_usb_device(char* path) {
  VbusDeviceInfoSet set;
  // An enumeration failure returns nullptr before any lookup, leaving `path` untouched.
  const platform::Dword err = platform::enumerate_device_nodes(VBUS_INTERFACE_GUID, set);
  if (err != platform::kErrorSuccess) {
    LOG_ERR("error occurred in device info (%ld)\n", static_cast<long>(err));
    return nullptr;
  }
  zelto_usb_device_existence_path(set, path);
  if (path[0] == '\0') {
    LOG_ERR("failed to get the device existence path\n");
    return nullptr;
  }
  return path;
}

int zelto_load_usb_device(std::unique_ptr<platform::DeviceHandle>& handle, VbusPlugInRecord record) {
  // Zeroed so that a failed lookup leaves an empty path, which the helpers test by its first byte.
  char path[kVbusPathSize] = {};
  std::unique_ptr<platform::DeviceHandle> bus;
  // A failed lookup and a failed open both end here; the refusal report gets the path found, or an
  // empty one.
  if (zelto_fetch_pnp_usb_device(path) == nullptr || platform::open_device(path, bus) != platform::kErrorSuccess) {
    // The lines below read like a fault of the machine; a user outside the node's group is told
    // which group to join.
    report_bus_node_refusal(path);
    LOG_ERR("failed to get usb device handle\n");
    return -1;
  }

  uint8_t status[kVbusPortCount] = {};
  platform::Dword returned = 0;
  // One status byte per port; the answer is used only when exactly kVbusPortCount bytes came back.
  const platform::Dword err = platform::device_io_control(*bus, VBUS_IOCTL_PORT_STATUS, {}, status, returned);
  int port = -1;
  if (err == platform::kErrorSuccess && returned == kVbusPortCount) {
    // Takes the first port from kVbusFirstPort to kVbusLastPort whose status byte is 0.
    for (int p = kVbusFirstPort; p <= kVbusLastPort; ++p) {
      if (status[p] == 0) {
        port = p;
        break;
      }
    }
  }
  // Reached when the query failed and also when no port had a zero status; in the latter case
  // `err` holds the success code.
  if (port < 0) {
    LOG_ERR(" DeviceIoControl failed, (%d)\n", static_cast<int>(err));
    return -1;  // `bus` closes the handle
  }

  // The port is set only in this by-value copy, so the caller's record keeps its own port field.
  record.port = static_cast<uint8_t>(port);
  const auto bytes = encode_vbus_plugin_record(record);
  if (platform::device_io_control(*bus, VBUS_IOCTL_PLUGIN, bytes, {}, returned) != platform::kErrorSuccess) {
    LOG_ERR("failed to plugin the device\n");
    return -1;
  }
  log_msg(ZELTO_DBG_DBG, "plugged usb device(%p) successfully\n", static_cast<void*>(bus.get()));
  // Ownership passes to the caller only after the plug-in succeeded, so `handle` never receives a
  // bus with no device plugged in.
  handle = std::move(bus);
  return port;
}

int zelto_unplug_usb_device(platform::DeviceHandle& handle, int port) {
  const auto bytes = encode_vbus_unplug_record(VbusUnplugRecord{static_cast<uint8_t>(port)});
  platform::Dword returned = 0;
  const int result =
      platform::device_io_control(handle, VBUS_IOCTL_UNPLUG, bytes, {}, returned) == platform::kErrorSuccess ? 1 : 0;
  log_msg(ZELTO_DBG_WRN, "Unplug the USB device status(%d) \n", result);
  // The pause runs whatever the result.
  platform::clock().sleep_ms(kUnplugPauseMs);
  return result;
}

}  // namespace zelto::softdev
