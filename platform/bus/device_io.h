#pragma once
// Handles of device nodes (CreateFile on a device interface path, DeviceIoControl, ReadFile,
// WriteFile, CloseHandle).
//
// A node's interface path is its folder (platform/bus/device_nodes.h). The driver behind the node
// listens there on two Unix SOCK_SEQPACKET endpoints:
//
//   "<path>/control"  one message per control call:   [u32 code, little-endian][input bytes]
//                     one message per answer:         [u32 status, little-endian][output bytes]
//                     (status 0 is success, anything else is the system error of the call)
//   "<path>/data"     one driver record per message, in both directions, as the driver defines it
//
// Opening a handle connects both; closing it (destroying the object) disconnects both. A driver
// serves one handle at a time: a second open is queued by the driver until the first has closed,
// which stands for the exclusive (no sharing) open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/readable_fd.h"
#include "platform/os/win_types.h"

namespace platform {

// System errors that only device handles report.
constexpr Dword kErrorGenFailure = 31;            // ERROR_GEN_FAILURE: the driver's answer is unusable
constexpr Dword kErrorDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED: the driver went away

class DeviceHandle;

// The data endpoint as something wait_any can wait for: signalled while a record is waiting to be
// read, or when the driver has closed the connection (the next read then reports it). Reading is
// what takes the signal away, so it behaves like a manual-reset object.
class DeviceDataWaitable final : public ReadableFd {
 private:
  friend class DeviceHandle;
  explicit DeviceDataWaitable(int fd) : ReadableFd(fd) {}
};

class DeviceHandle {
 public:
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Waitable for the data endpoint; lives as long as the handle.
  DeviceDataWaitable& data() { return data_waitable_; }

  // DeviceIoControl: sends `code` with `input`, waits for the driver's answer and copies at most
  // `output.size()` bytes of its output (the rest of a longer answer is dropped). `returned` is the
  // number of bytes copied (0 on failure). Returns 0 or the system error of the call. Calls on one
  // handle are serialised.
  Dword control(Dword code, std::span<const uint8_t> input, std::span<uint8_t> output, Dword& returned);

  // ReadFile of one record: blocks until a record comes (call it when data() is signalled to stay
  // non-blocking). `returned` is its length. A record longer than `buffer` gives kErrorMoreData
  // with its first `buffer.size()` bytes; the rest of it is discarded, so the next read returns the
  // next record. A closed driver gives kErrorDeviceNotConnected.
  Dword read_record(std::span<uint8_t> buffer, Dword& returned);
  // WriteFile of one record as one message (never raises SIGPIPE). 0 or the system error.
  Dword write_record(std::span<const uint8_t> record);

 private:
  friend Dword open_device(std::string_view interface_path, std::unique_ptr<DeviceHandle>& out);
  DeviceHandle(int control_fd, int data_fd);

  std::mutex control_lock_;  // one message and its answer at a time
  int control_fd_;
  int data_fd_;
  DeviceDataWaitable data_waitable_;
};

// CreateFile on a node's interface path. On success `out` holds the handle and the result is 0;
// on failure `out` is empty, nothing stays open and the result is the system error (a missing
// node gives kErrorFileNotFound; the injected fault "device_io:open" gives kErrorAccessDenied).
Dword open_device(std::string_view interface_path, std::unique_ptr<DeviceHandle>& out);

// Why this process cannot open the node at `interface_path` (or, given "", cannot look at the
// machine's nodes at all) through the file modes: the folder or endpoint that refuses it and the
// group it lets in (platform::group_refusal); "" when the modes are not what stops it.
std::string device_access_refusal(std::string_view interface_path);

// DeviceIoControl on an open handle (see DeviceHandle::control); the injected fault
// "device_io:control" fails a call with kErrorGenFailure before anything is sent.
Dword device_io_control(DeviceHandle& handle, Dword code, std::span<const uint8_t> input, std::span<uint8_t> output,
                        Dword& returned);

}  // namespace platform
