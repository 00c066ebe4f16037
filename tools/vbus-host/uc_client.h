#pragma once
// The UC client on the PC, as it uses the speakerphone once the host has enumerated it: it polls
// the interrupt endpoint and reads the input reports (keys, vendor messages such as the GRUU),
// sends its heartbeat and its other output reports with SET_REPORT, reacts to the phone's keys as
// a softphone does (off-hook answers, on-hook ends the call, mute toggles the mute icon), opens
// the audio streams while a call is in progress, and runs an optional script of its own steps.
// Single-threaded: the caller feeds the device's records and the time, and calls tick() by
// next_deadline().
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "audio_streams.h"
#include "enumeration.h"
#include "event_log.h"
#include "interrupt_poll.h"
#include "options.h"
#include "uc_reports.h"
#include "usb_transfers.h"

namespace vbus {

class UcClient {
 public:
  UcClient(EventLog& events, Transfers::Send send, const Options& options);

  void start(const EnumerationResult& device, uint32_t next_seqnum, uint64_t now_ms);
  // The device is gone: nothing more is sent, outstanding transfers are forgotten.
  void stop();
  bool active() const { return active_; }
  // One record from the device; false when it belongs to no transfer of the client.
  bool record(std::span<const uint8_t> bytes, uint64_t now_ms);
  void tick(uint64_t now_ms);
  std::optional<uint64_t> next_deadline() const;

  // What the UC client shows or would do next; the call-state change sends the display control
  // report (and the LED and the audio streams follow it).
  void set_call_state(CallState state, const std::string& reason);
  CallState call_state() const { return call_state_; }
  bool muted() const { return muted_; }
  const std::string& gruu() const { return gruu_; }
  const AudioStreams& audio() const { return audio_; }
  std::size_t script_position() const { return script_at_; }

 private:
  void send_report(const std::string& name, ReportBytes report);
  void send_vendor_message(const std::string& name, uint8_t code, std::string_view payload);
  void send_heartbeat();
  void set_interface(const char* stream, uint8_t interface, uint8_t alternate);
  void start_audio();
  void stop_audio();
  void on_input_report(uint32_t seqnum, std::span<const uint8_t> report);
  void on_telephony(const TelephonyInput& in);
  void on_vendor_message(const VendorMessage& m);
  void send_signin(const std::vector<std::string>& items);
  void run_script();
  bool run_step(const ScriptStep& step);
  bool in_a_call() const;

  EventLog& events_;
  const Options& options_;
  Transfers transfers_;
  ControlPipe control_;
  InterruptPoll interrupt_;
  AudioStreams audio_;
  VendorReassembler vendor_in_;
  bool active_ = false;
  uint64_t now_ = 0;
  uint8_t hid_interface_ = 0;
  std::optional<AudioStream> speaker_;
  std::optional<AudioStream> microphone_;
  uint16_t wIndex_hid() const { return hid_interface_; }

  uint64_t heartbeat_ms_ = 0;
  std::optional<uint64_t> next_heartbeat_;
  bool heartbeat_queued_ = false;
  uint64_t heartbeats_sent_ = 0;
  std::optional<uint64_t> next_period_;
  bool audio_on_ = false;  // the streams are wanted (their SET_INTERFACE may still be on its way)

  CallState call_state_ = CallState::kNoChange;
  bool muted_ = false;
  std::string gruu_;
  uint64_t gruus_ = 0;
  uint64_t keys_ = 0;

  std::size_t script_at_ = 0;
  std::optional<uint64_t> wait_until_;
  uint64_t gruu_mark_ = 0;
  uint64_t key_mark_ = 0;
  bool script_ended_ = false;
};

}  // namespace vbus
