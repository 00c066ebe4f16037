#pragma once
// The host's enumeration of the plugged device, as USB 2.0 chapter 9 has a host do it, over the
// bus's USB/IP records: the device descriptor (64 bytes asked, then 18), the configuration
// (9 bytes, then wTotalLength), the language ids and every string the descriptors name,
// SET_CONFIGURATION, SET_INTERFACE to alternate 0 on each audio-streaming interface, SET_IDLE and
// the report descriptor of the HID interface.
//
// One control request is outstanding at a time; its reply must come with its sequence number
// within the reply time-out. The caller feeds the device's records and the time (in ms of any
// monotonic clock) and sends what `send` is given.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control_codes.h"
#include "event_log.h"
#include "hid_report.h"
#include "usb_descriptors.h"
#include "usbip_records.h"

namespace vbus {

struct EnumerationResult {
  PlugInRecord plugged;
  DeviceDescriptor device;
  Configuration configuration;
  std::vector<uint16_t> languages;
  std::map<uint8_t, std::string> strings;
  std::optional<AudioStream> speaker;     // host to device
  std::optional<AudioStream> microphone;  // device to host
  std::optional<uint8_t> hid_interface;
  uint16_t hid_report_length = 0;
  std::vector<uint8_t> report_bytes;
  ReportDescriptor report;
  bool set_idle_stalled = false;
  unsigned checks_failed = 0;
};

class Enumerator {
 public:
  enum class State { kIdle, kRunning, kEnumerated, kFailed };
  // Sends one request record; false when it could not be sent.
  using Send = std::function<bool(const std::vector<uint8_t>&)>;

  Enumerator(EventLog& events, Send send, uint64_t reply_timeout_ms);

  void start(const PlugInRecord& device, uint64_t now_ms);
  // One record from the device.
  void reply(std::span<const uint8_t> record, uint64_t now_ms);
  // Fails the enumeration when the outstanding request has waited past its time-out.
  void tick(uint64_t now_ms);
  // Ends a running enumeration as failed (device gone, connection closed).
  void abort(const std::string& reason);

  // When the outstanding request times out.
  std::optional<uint64_t> deadline() const;
  State state() const { return state_; }
  // The sequence number the next request of this device takes (the host's transfers go on from it).
  uint32_t next_seqnum() const { return next_seqnum_; }
  const EnumerationResult& result() const { return result_; }

  // Called once the enumeration has succeeded.
  std::function<void(const EnumerationResult&)> on_enumerated;

 private:
  struct Step;
  using Handler = void (Enumerator::*)(const Step& step, std::span<const uint8_t> data);
  struct Step {
    std::string name;
    SetupPacket setup;
    Handler handler = nullptr;
    // What a stall of this request means: the end of the enumeration, an answer, or a failed
    // check after which the host goes on (a missing string is no reason to give the device up).
    enum class OnStall { kFail, kAccept, kCheck } on_stall = OnStall::kFail;
  };

  void issue_next(uint64_t now_ms);
  void finish();
  void fail(const std::string& reason);
  void check_failed(const std::string& reason);
  void report_checks(Checks& checks);

  void on_device_short(const Step& step, std::span<const uint8_t> data);
  void on_device(const Step& step, std::span<const uint8_t> data);
  void on_configuration_head(const Step& step, std::span<const uint8_t> data);
  void on_configuration(const Step& step, std::span<const uint8_t> data);
  void on_languages(const Step& step, std::span<const uint8_t> data);
  void on_string(const Step& step, std::span<const uint8_t> data);
  void on_status(const Step& step, std::span<const uint8_t> data);
  void on_report_descriptor(const Step& step, std::span<const uint8_t> data);

  EventLog& events_;
  Send send_;
  uint64_t reply_timeout_ms_;
  State state_ = State::kIdle;
  EnumerationResult result_;
  std::deque<Step> plan_;
  std::optional<Step> current_;
  uint32_t current_seqnum_ = 0;
  uint32_t next_seqnum_ = 1;
  uint64_t deadline_ = 0;
};

}  // namespace vbus
