#pragma once
// The export of the plugged device to one importer, without any I/O of its own: the bus loop feeds
// it the device's records and the importer's bytes and carries away what it produces.
//
// Device side: at plug-in the driver reads the device's own descriptors (device, configuration)
// with GET_DESCRIPTOR requests of its own; only then is the device listed and importable.
// Importer side: the usbipd handshake (device list, import), then URBs. Every URB is checked
// before anything reaches the device; a malformed one ends the importer's connection with a log
// line. What differs between the device's wire format and the standard one is translated here:
//   - framing: the importer's byte stream is cut into one request per device message;
//   - sequence numbers: the driver numbers device requests itself and maps the replies back;
//   - byte order: device replies are little-endian, the importer gets big-endian;
//   - isochronous packets: the device answers with ten descriptors whatever the URB asked; the
//     importer gets the URB's own packets with their lengths and the data packed behind them;
//   - control OUT with a data stage: the device reports length 0, the importer the bytes sent;
//   - unlinks: answered here (-ECONNRESET while outstanding, 0 once answered); the device's late
//     reply to an unlinked URB is dropped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "busdriver/bus_control.h"
#include "busdriver/wire.h"

namespace busdriver {

// Bounds on what one importer may make the driver hold.
inline constexpr uint32_t kMaxTransferLength = 65536;    // one URB's buffer
inline constexpr uint32_t kMaxIsoPackets = 1024;         // one URB's isochronous packets
inline constexpr std::size_t kMaxInFlight = 64;          // URBs submitted and not answered
inline constexpr std::size_t kMaxAbandoned = 256;        // unlinked URBs whose late reply is awaited
inline constexpr std::size_t kMaxUnlinksInARow = 64;     // unlinks without a submit between them
inline constexpr std::size_t kMaxImporterBacklog = 1 << 20;  // bytes waiting for a slow importer
inline constexpr std::size_t kMaxRecordSize =
    kUrbHeaderSize + kMaxTransferLength + static_cast<std::size_t>(kMaxIsoPackets) * kIsoDescriptorSize;

class Exporter {
 public:
  using Log = std::function<void(const std::string&)>;
  // Sends one record to the device; false when the device cannot take it.
  using ToDevice = std::function<bool(std::vector<uint8_t>&&)>;
  Exporter(ToDevice to_device, Log log);

  // Device side.
  void plugged(const PlugInRecord& record);
  // The data connection is (again) open: a plugged device whose descriptors could not be asked
  // for yet is asked now.
  void link_up();
  void unplugged();
  void device_record(std::span<const uint8_t> record);
  // The device once its descriptors have been read; null before and while unplugged.
  const ExportedDevice* device() const { return ready_ ? &device_ : nullptr; }

  // Importer side. `imported`: the connection starts with the device already imported (a local
  // host controller was handed the other end), so there is no handshake.
  void importer_opened(const std::string& peer, bool imported);
  // false: the connection is to be closed now (the reason is logged).
  bool importer_input(std::span<const uint8_t> bytes);
  void importer_closed();
  bool importer_open() const { return phase_ != Phase::kNone; }
  bool importer_imported() const { return phase_ == Phase::kImported; }
  // The connection has nothing more to do once its output is sent (device list answered, import
  // refused, device gone).
  bool importer_finished() const { return finished_; }
  // Bytes for the importer; the caller erases what it has sent.
  std::vector<uint8_t>& importer_output() { return out_; }
  // Set when the importer fell too far behind; the connection is to be closed.
  bool importer_overrun() const { return overrun_; }
  std::size_t in_flight() const { return pending_.size(); }

 private:
  enum class Phase { kNone, kHandshake, kImported };
  enum class Step { kDeviceDescriptor, kConfigHeader, kConfiguration };
  struct Pending {
    bool internal = false;
    Step step = Step::kDeviceDescriptor;
    UrbHeader cmd;                 // the importer's request (host values)
    bool iso = false;
    std::vector<IsoPacket> packets;  // the URB's own packets
  };

  bool handshake();
  bool urbs();
  bool submit(const UrbHeader& h, std::span<const uint8_t> record, bool iso);
  void unlink(const UrbHeader& h);
  bool fail(const std::string& reason);
  void emit(std::vector<uint8_t>&& bytes);
  void request_descriptor(Step step, uint8_t type, uint16_t length);
  void internal_reply(const Pending& p, int32_t status, std::span<const uint8_t> data);
  void importer_reply(const Pending& p, const UrbHeader& reply, std::span<const uint8_t> body);
  void abandon(uint32_t device_seqnum);
  // Whether the URB's direction and endpoint exist on the device, and whether it is isochronous.
  std::optional<bool> endpoint_kind(uint32_t ep, uint32_t direction) const;

  ToDevice to_device_;
  Log log_;

  // Device.
  std::optional<PlugInRecord> plugged_;
  bool ready_ = false;
  ExportedDevice device_;
  std::vector<uint8_t> device_descriptor_;
  std::set<uint8_t> iso_endpoints_;    // endpoint addresses (with the IN bit)
  std::set<uint8_t> other_endpoints_;
  uint32_t next_device_seqnum_ = 1;
  std::map<uint32_t, Pending> pending_;  // by device seqnum
  std::deque<uint32_t> abandoned_order_;
  std::set<uint32_t> abandoned_;

  // Importer.
  Phase phase_ = Phase::kNone;
  std::string peer_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  bool finished_ = false;
  bool overrun_ = false;
  std::size_t unlinks_in_a_row_ = 0;
};

}  // namespace busdriver
