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
//   - isochronous streams: the device takes one request per 10 ms slot (ten packets) and answers
//     it with ten descriptors whatever was asked, while a host's URBs carry a few packets each
//     (the kernel's audio driver: 6 for a speaker, 1 for a microphone). OUT URBs are regrouped
//     into ten-packet device requests (a short one only when the stream's own interface
//     changes or it has stopped sending), and each URB is completed, with its own packets and
//     in order, once no more than two slots of the stream up to its end wait for the device's
//     acknowledgement; IN URBs are served in order from the device's slots, of which a few are
//     kept asked for while the importer streams (kInSlotsAtDevice), so that no capture period of
//     the device passes without one. The device's completions thereby pace the importer;
//   - the device's playback ring: the device keeps as many OUT requests as its ring has slots
//     and drops any further one unanswered, so no more are sent to it at once; the importer's
//     further slots wait here and go as the device answers earlier ones. Nothing waits for the
//     device for ever (see kOutAnswerPatienceMs): URBs waiting for requests it leaves unanswered
//     complete, and slots that find no room in its ring are given up here, unplayed, while the
//     requests it still holds keep counting against its ring until it answers them;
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
#include "busdriver/outside_lines.h"
#include "busdriver/wire.h"
#include "common/audio_ring_slots.h"

namespace busdriver {

// Bounds on what one importer may make the driver hold.
inline constexpr uint32_t kMaxTransferLength = 65536;        // one URB's buffer
inline constexpr uint32_t kMaxIsoPackets = 1024;             // one URB's isochronous packets
inline constexpr std::size_t kMaxInFlight = 64;              // URBs submitted and not answered
inline constexpr std::size_t kMaxAbandoned = 256;            // unlinked URBs whose late reply is awaited
inline constexpr std::size_t kMaxUnlinksInARow = 64;         // unlinks without a submit between them
inline constexpr std::size_t kMaxImporterBacklog = 1 << 20;  // bytes waiting for a slow importer
// Packets of one device request on an isochronous endpoint (one 10 ms slot).
inline constexpr uint32_t kSlotPackets = 10;
// How far an OUT stream's completed URBs may run ahead of the device's acknowledgements: two
// slots, so that the device has the next slot at hand while the host refills behind it. The
// device's acknowledgements still pace the importer; it merely keeps this much queued.
inline constexpr uint64_t kOutLeadPackets = 2 * kSlotPackets;
// Isochronous OUT requests (slots) the device is given at once: one per slot of its playback
// ring, which keeps each until a render period has played it and drops a request beyond them
// unanswered. The importer's further slots wait here until the device answers an earlier one.
inline constexpr std::size_t kOutSlotsAtDevice = zelto::common::kRingSlots;
static_assert(kOutLeadPackets < kOutSlotsAtDevice * kSlotPackets);
// Isochronous IN requests (slots) kept open at the device for each microphone stream while the
// importer streams. The device answers the oldest waiting one every 10 ms and skips a period
// when none waits, for good: its audio for that period never reaches the host, which then
// records slower than real time. The driver asks for the next slot as soon as one is answered,
// not when the importer's URBs want it, so the device always has some in hand; a quarter of the
// list it keeps (a second importer's leftovers fit beside them) leaves 150 ms for the driver to
// ask again however late the importer resubmits.
inline constexpr std::size_t kInSlotsAtDevice = zelto::common::kMaxPendingIsochInRequests / 4;
// Slots that may wait here for room at the device: as many as the largest URB fills.
inline constexpr std::size_t kMaxOutSlotsWaiting = (kMaxIsoPackets + kSlotPackets - 1) / kSlotPackets;
// How long the device may leave every OUT request it holds unanswered before they are given up,
// and how long a slot may wait here for room in its ring. A render period plays a slot every
// 10 ms, so a device that answers none in a hundred periods is not playing (its acknowledgements
// are held back, or its stream has stalled): the URBs waiting for its requests complete, and the
// slots waiting for room are given up unplayed. Its requests still fill its ring (it keeps them
// until they are played or its stream stops, and drops what comes on top of them), so nothing
// more is sent to it until it answers.
inline constexpr uint64_t kOutAnswerPatienceMs = 1000;
// How long a partly filled OUT slot waits for the next URB before the stream counts as stopped
// and the slot goes to the device short. The device pads a short request to a whole period with
// silence, so a slot closed while the stream still runs inserts that silence into the middle of
// the audio and moves every later sample off its place. A host that is only late (a busy or
// descheduled one resubmits tens of milliseconds late) must find its slot still open: a stream
// ends with its interface's alternate setting, and this is only for a host that stops sending
// without one; it waits as long as the device's own patience, a hundred periods.
inline constexpr uint64_t kStreamPausedMs = kOutAnswerPatienceMs;
inline constexpr std::size_t kMaxRecordSize =
    kUrbHeaderSize + kMaxTransferLength + static_cast<std::size_t>(kMaxIsoPackets) * kIsoDescriptorSize;

class Exporter {
 public:
  using Log = std::function<void(const std::string&)>;
  // Sends one record to the device; false when the device cannot take it.
  using ToDevice = std::function<bool(std::vector<uint8_t>&&)>;
  // Monotonic milliseconds.
  using Clock = std::function<uint64_t()>;
  Exporter(
      ToDevice to_device, Log log, Clock clock = [] { return uint64_t{0}; });

  // Time-driven work: partly filled OUT slots whose stream paused. false: the connection is to
  // be closed (the device could not take the request).
  bool tick();
  // When tick() has work next; nullopt when nothing waits.
  std::optional<uint64_t> deadline() const;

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
  // The importer's URBs not answered yet.
  std::size_t in_flight() const;
  // What the export holds on the device's behalf and the importer's.
  struct Held {
    std::size_t device_requests = 0;      // sent to the device, its answer awaited
    std::size_t out_slots_at_device = 0;  // of those, isochronous OUT slots in its ring
    std::size_t out_slots_waiting = 0;    // OUT slots waiting here for room in that ring
    std::size_t urbs = 0;                 // the importer's URBs not answered
  };
  Held held() const;

 private:
  enum class Phase { kNone, kHandshake, kImported };
  enum class Step { kDeviceDescriptor, kConfigHeader, kConfiguration };
  enum class Kind { kInternal, kUrb, kOutSlot, kInSlot };
  // The packets one importer URB put into an OUT slot.
  struct SlotPart {
    uint32_t seqnum = 0;
    uint32_t packets = 0;
    bool unlinked = false;
  };
  struct Pending {
    Kind kind = Kind::kUrb;
    Step step = Step::kDeviceDescriptor;
    UrbHeader cmd;                // the importer's request (host values)
    uint8_t address = 0;          // isochronous slots: the endpoint address
    std::vector<SlotPart> parts;  // OUT slots
    uint64_t end = 0;             // OUT slots: the stream's packet count after the slot's last packet
    uint64_t sent_ms = 0;         // OUT slots: when the device was given it
  };
  // One device request's worth of an OUT stream: ten packets, fewer when the stream paused.
  struct OutSlot {
    std::vector<uint8_t> data;
    uint32_t packets = 0;
    std::vector<SlotPart> parts;
    uint64_t end = 0;               // the stream's packet count after the slot's last packet
    uint64_t waiting_since_ms = 0;  // when it began to wait for room at the device
  };
  // An isochronous URB being regrouped.
  struct IsoUrb {
    UrbHeader cmd;
    std::vector<IsoPacket> packets;
    uint64_t end = 0;  // OUT: the stream's packet count after its last packet
    int32_t status = 0;
  };
  struct OutStream {
    OutSlot filling;  // the partly filled slot
    uint64_t last_ms = 0;
    std::deque<OutSlot> waiting;  // whole slots waiting for room at the device, oldest first
    std::deque<uint32_t> order;   // the endpoint's URBs not completed yet, oldest first
    uint64_t position = 0;        // packets taken from the importer
    uint64_t acked = 0;           // packets the device has acknowledged
  };
  // A microphone stream. It streams from an URB's submission until its URBs are unlinked or its
  // interface changes its alternate setting; audio the device answers after that belongs to no
  // capture of the importer's (the next one starts with its own) and is dropped.
  struct InStream {
    std::deque<uint32_t> waiting;  // importer seqnums, oldest first
    std::vector<uint8_t> buffer;   // the device's audio not yet handed out, oldest first
    std::size_t open = 0;          // slots asked of the device and not answered
    uint32_t slot_bytes = 0;       // what one slot asks for
    bool streaming = false;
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
  bool iso_submit(const UrbHeader& h, std::span<const uint8_t> record, std::vector<IsoPacket>&& packets);
  bool close_out_slot(uint8_t address);
  bool forward_out_slots();
  bool send_out_slot(uint8_t address, OutSlot&& slot);
  bool out_slot_answered(uint32_t device_seqnum);
  void write_off(uint32_t device_seqnum);
  bool forget_abandoned(uint32_t device_seqnum);
  void drop_unlinked(OutStream& s, uint32_t seqnum);
  void give_up_waiting(uint8_t address);
  void give_up_unanswered(uint64_t now);
  void give_up_stale_waiting(uint64_t now);
  bool route_reply(const UrbHeader& h, std::span<const uint8_t> record);
  void end_importer();
  bool serve_in(uint8_t address);
  bool ask_in_slots(uint8_t address);
  void stop_in_stream(InStream& s);
  void out_slot_reply(const Pending& p, int32_t status);
  void complete_out(uint8_t address);
  bool in_slot_reply(const Pending& p, int32_t status, std::span<const uint8_t> body, uint32_t actual);
  void complete_iso(const IsoUrb& u, int32_t status, std::span<const uint8_t> in_data);
  bool seqnum_in_use(uint32_t seqnum) const;
  // Whether the URB's direction and endpoint exist on the device, and whether it is isochronous.
  std::optional<bool> endpoint_kind(uint32_t ep, uint32_t direction) const;

  ToDevice to_device_;
  Log log_;
  // The lines an importer's input can cause, throttled.
  OutsideLines outside_;
  Clock clock_;

  // Device.
  std::optional<PlugInRecord> plugged_;
  bool ready_ = false;
  ExportedDevice device_;
  std::vector<uint8_t> device_descriptor_;
  std::set<uint8_t> iso_endpoints_;  // endpoint addresses (with the IN bit)
  std::set<uint8_t> other_endpoints_;
  std::map<uint8_t, uint8_t> iso_interfaces_;  // isochronous endpoint address -> its interface
  uint32_t next_device_seqnum_ = 1;
  std::map<uint32_t, Pending> pending_;  // by device seqnum
  std::deque<uint32_t> abandoned_order_;
  std::set<uint32_t> abandoned_;
  std::map<uint32_t, IsoUrb> iso_urbs_;  // by importer seqnum
  std::map<uint8_t, OutStream> out_streams_;
  // The OUT slots the device holds, by device seqnum, oldest first (it answers them in this
  // order); also those of an importer that has left and those given up after the patience (no URB
  // waits for them, but they fill the device's ring). Never more than kOutSlotsAtDevice.
  std::deque<uint32_t> out_at_device_;
  uint64_t out_answered_ms_ = 0;  // when the device last answered one, or was given the first
  std::map<uint8_t, InStream> in_streams_;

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
