#pragma once
// The data connection of the bus handle: USB/IP records, one per message, between the host side
// (this simulator) and the emulated device. Once a device is plugged in and the connection is up,
// the host waits the USB connect debounce and enumerates the device; on success it lists the
// device's audio endpoints as present, and marks them not present when the device is unplugged
// (or the bus goes away). With a sound server configured the endpoints appear there instead of
// in the list. With the UC client on, the enumerated device is then handed to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "control_codes.h"
#include "enumeration.h"
#include "event_log.h"
#include "options.h"
#include "sound_server.h"
#include "uc_client.h"

namespace vbus {

class DataExchange {
 public:
  using Clock = std::function<uint64_t()>;  // monotonic milliseconds
  DataExchange(EventLog& events, const Options& options, Clock clock);

  void connected(int fd);
  void disconnected();
  // One record from the device.
  void record(std::span<const uint8_t> bytes);
  // Control-side changes of the bus.
  void plugged(const PlugInRecord& device);
  void unplugged(unsigned port);
  // Time-driven work: the start after the debounce, reply time-outs.
  void tick();
  // The next time tick() has work; nullopt when none is waiting.
  std::optional<uint64_t> next_deadline() const;
  // The bus goes away: a listed device is not present any more.
  void stop();

  const Enumerator& enumerator() const { return enumerator_; }
  const UcClient& uc_client() const { return uc_; }
  UcClient& uc_client() { return uc_; }

 private:
  bool send(const std::vector<uint8_t>& record);
  void enumerated(const EnumerationResult& r);
  // `r` is the enumeration's result when the endpoints become present.
  void list_endpoints(bool present, const EnumerationResult* r = nullptr);

  EventLog& events_;
  const Options& options_;
  Clock clock_;
  Enumerator enumerator_;
  UcClient uc_;
  int fd_ = -1;
  std::optional<PlugInRecord> device_;
  std::optional<uint64_t> start_at_;  // enumeration due once the debounce is over
  bool endpoints_listed_ = false;
  std::unique_ptr<SoundServerEndpoints> sound_server_;  // null: the plain list file
};

}  // namespace vbus
