/*
 * Drives the speakerphone from the PC side the way a UC client does once enumeration is done.
 * start() resets all per-device state from the enumeration result, starts polling the HID
 * interrupt IN endpoint, sends the first heartbeat and runs the script. record() passes each
 * RET_SUBMIT reply to its transfer through Transfers. The completion handlers then do the work:
 * input reports go to on_input_report and on to the telephony and vendor-message handling, which
 * can change the call state. tick() handles control timeouts, heartbeats, 10 ms audio periods and
 * script waits, and next_deadline() tells the caller when to call it. Every output report and
 * SET_INTERFACE goes through the control pipe queue and is logged when it completes; run_script()
 * runs after start, after each matched record and after each tick, so waiting steps resume.
 */
#include "uc_client.h"

#include <algorithm>

namespace vbus {

namespace {

// HID 1.11 7.2.2 SET_REPORT and USB 2.0 9.4.10 SET_INTERFACE.
constexpr uint8_t kTypeClassInterfaceOut = 0x21;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kReportTypeOutput = 0x02;
constexpr uint8_t kTypeInterfaceOut = 0x01;
constexpr uint8_t kSetInterface = 11;
constexpr int kBitsPerByte = 8;
constexpr uint8_t kAlternateIdle = 0;
constexpr uint8_t kAlternateStreaming = 1;
// Compared against the low two bits of bmAttributes, where 3 is the interrupt transfer type.
constexpr uint8_t kEndpointInterrupt = 0x03;  // bmAttributes transfer type
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint16_t kInterruptRequestLength = 64;
constexpr uint64_t kPeriodMs = 10;
// A loop that fell this far behind starts its periods again from now rather than catching up.
constexpr uint64_t kMaxLatePeriods = 10;

// Returns the first endpoint of the HID interface that is both IN and interrupt type. Gives
// nullopt when enumeration found no HID interface or when that interface has no such endpoint;
// polling is then skipped.
std::optional<uint8_t> interrupt_in_endpoint(const EnumerationResult& r) {
  for (const Interface& i : r.configuration.interfaces) {
    if (!r.hid_interface || i.number != *r.hid_interface) continue;
    for (const Endpoint& e : i.endpoints) {
      if ((e.address & kEndpointDirIn) != 0 && (e.attributes & kTransferTypeMask) == kEndpointInterrupt)
        return e.address;
    }
  }
  return std::nullopt;
}

}  // namespace

// The member declarations list transfers_ before control_, interrupt_ and audio_, so it is already
// constructed when they receive it; reordering the declarations in the header would hand them an
// unbuilt Transfers. The handlers below capture this.
UcClient::UcClient(EventLog& events, Transfers::Send send, const Options& options)
    : events_(events),
      options_(options),
      transfers_(std::move(send)),
      control_(transfers_, options.reply_timeout_ms),
      interrupt_(transfers_),
      audio_(transfers_, events, options.audio) {
  // Each polled input report comes back through here with the seqnum of the transfer that carried
  // it.
  interrupt_.on_report = [this](uint32_t seqnum, std::span<const uint8_t> r) { on_input_report(seqnum, r); };
  interrupt_.on_failure = [this](int32_t status) {
    events_.write(Event("interrupt_failed").num("status", static_cast<uint32_t>(status)));
  };
}

// Resets every piece of per-device state, so a start after stop() begins from scratch. Transfer
// numbering resumes at next_seqnum, the sequence number the caller supplies.
void UcClient::start(const EnumerationResult& device, uint32_t next_seqnum, uint64_t now_ms) {
  now_ = now_ms;
  transfers_.restart(next_seqnum);
  control_.clear();
  active_ = true;
  hid_interface_ = device.hid_interface.value_or(0);
  speaker_ = device.speaker;
  microphone_ = device.microphone;
  AudioStreams::Endpoints e;
  if (speaker_) {
    e.speaker = speaker_->endpoint.address;
    // The first listed sample rate is used; 0 when the format lists none.
    e.speaker_rate = speaker_->format.rates.empty() ? 0 : speaker_->format.rates.front();
  }
  if (microphone_) {
    e.microphone = microphone_->endpoint.address;
    e.microphone_rate = microphone_->format.rates.empty() ? 0 : microphone_->format.rates.front();
    // At least one channel, even if the format reports 0.
    e.microphone_channels = std::max<uint8_t>(1, microphone_->format.channels);
  }
  audio_.configure(e);
  call_state_ = CallState::kNoChange;
  muted_ = false;
  gruu_.clear();
  // Chained assignment zeroes the GRUU and key counters together with the script's marks on them.
  gruus_ = keys_ = gruu_mark_ = key_mark_ = 0;
  script_at_ = 0;
  wait_until_.reset();
  script_ended_ = false;
  heartbeat_ms_ = options_.heartbeat_ms;
  heartbeats_sent_ = 0;
  heartbeat_queued_ = false;
  next_period_.reset();
  audio_on_ = false;

  const auto endpoint = interrupt_in_endpoint(device);
  events_.write(Event("uc_client_started")
                    .num("hid_interface", hid_interface_)
                    .num("interrupt_endpoint", endpoint.value_or(0))
                    .num("interrupt_requests", options_.interrupt_requests)
                    .num("heartbeat_ms", heartbeat_ms_)
                    .num("script_steps", options_.script.size()));
  // Polling needs both an IN interrupt endpoint and at least one request allowed by the options.
  if (endpoint && options_.interrupt_requests > 0) {
    interrupt_.start(*endpoint, options_.interrupt_requests, kInterruptRequestLength);
  }
  if (heartbeat_ms_ > 0) {
    // A UC client announces itself with a heartbeat as soon as it has found the device.
    next_heartbeat_ = now_ + heartbeat_ms_;
    send_heartbeat();
  }
  // Steps that do not wait run at once, and their requests are queued behind the heartbeat in
  // order.
  run_script();
}

// The active_ guard makes a second stop() do nothing and log nothing.
void UcClient::stop() {
  if (!active_) return;
  active_ = false;
  audio_.stop();
  // Their replies are dropped below without their handlers.
  interrupt_.abandon();
  control_.clear();
  transfers_.clear();
  next_heartbeat_.reset();
  next_period_.reset();
  // heartbeats_sent_ counts from the last start(), since start() zeroes it.
  events_.write(Event("uc_client_stopped")
                    .num("heartbeats", heartbeats_sent_)
                    .num("input_reports", interrupt_.reports())
                    .num("empty_interrupt_replies", interrupt_.empty_replies()));
}

// Returns false for bytes that do not decode, for replies that are not RET_SUBMIT and for replies
// Transfers does not match; only a matched reply advances the script. now_ is updated in every
// case.
bool UcClient::record(std::span<const uint8_t> bytes, uint64_t now_ms) {
  now_ = now_ms;
  const auto reply = decode_reply(bytes);
  if (!reply || reply->command != kUsbipRetSubmit) return false;
  control_.set_now(now_ms);
  if (!transfers_.reply(*reply)) return false;
  run_script();
  return true;
}

// Does nothing while inactive. Otherwise it advances control timeouts, the heartbeat and the audio
// periods, and then re-runs the script so a finished wait can continue.
void UcClient::tick(uint64_t now_ms) {
  if (!active_) return;
  now_ = now_ms;
  control_.tick(now_ms);
  if (next_heartbeat_ && now_ms >= *next_heartbeat_) {
    *next_heartbeat_ += heartbeat_ms_;
    // At most one heartbeat per tick: if the tick came so late that the next slot is already past,
    // the schedule restarts from now. Example: interval 1000, due 6000, tick at 8500 gives 7000,
    // which is not after 8500, so next is 9500.
    if (*next_heartbeat_ <= now_ms) *next_heartbeat_ = now_ms + heartbeat_ms_;
    send_heartbeat();
  }
  if (next_period_ && now_ms >= *next_period_) {
    // Absolute deadlines: each period starts 10 ms after the one before, not after its handling.
    if (now_ms - *next_period_ > kMaxLatePeriods * kPeriodMs) *next_period_ = now_ms;
    // Catches up period by period. Example: due 100 and now 125 is 25 ms late, within 100, so
    // periods run for 100, 110 and 120, and the next is due at 130. At now 250 the lag is 150, so
    // the schedule restarts at 250: one period, next at 260.
    while (*next_period_ <= now_ms) {
      audio_.period();
      *next_period_ += kPeriodMs;
    }
  }
  run_script();
}

// The earliest of the control pipe's deadline, the heartbeat, the audio period and the script
// wait; nullopt when the client is inactive or none of them is set.
std::optional<uint64_t> UcClient::next_deadline() const {
  if (!active_) return std::nullopt;
  std::optional<uint64_t> d;
  for (const auto& c : {control_.deadline(), next_heartbeat_, next_period_, wait_until_}) {
    if (c && (!d || *c < *d)) d = c;
  }
  return d;
}

// Empty reports are dropped. wValue puts the output report type in the high byte and the report
// id, taken from the report's first byte, in the low byte; for id 3 that is 0x0203. wLength is the
// whole report, id byte included, and wIndex is the HID interface.
void UcClient::send_report(const std::string& name, ReportBytes report) {
  if (report.empty()) return;
  ControlRequest r;
  r.name = name;
  r.setup = {kTypeClassInterfaceOut, kSetReport, static_cast<uint16_t>((kReportTypeOutput << kBitsPerByte) | report[0]),
             wIndex_hid(), static_cast<uint16_t>(report.size())};
  // The hex text and the id are taken before the report is moved into the request.
  const std::string bytes = hex(report.data(), report.size());
  const unsigned id = report[0];
  r.data = std::move(report);
  r.done = [this, name, bytes, id](int32_t status, std::span<const uint8_t>, bool timed_out) {
    // Cleared on every completion, timeouts included, so the next heartbeat can be queued.
    if (name == "heartbeat") heartbeat_queued_ = false;
    if (timed_out) {
      events_.write(Event("uc_control_timeout").text("request", "SET_REPORT(" + name + ")"));
      return;
    }
    Event e("hid_output");
    e.num("report", id).text("name", name).text("hex", bytes).num("status", static_cast<uint32_t>(status));
    // The count is heartbeats_sent_ when the reply arrives, which may include heartbeats sent
    // after this one.
    if (name == "heartbeat") e.num("count", heartbeats_sent_);
    events_.write(e);
  };
  control_.queue(std::move(r), now_);
}

void UcClient::send_vendor_message(const std::string& name, uint8_t code, std::string_view payload) {
  // Every chunk of a multi-chunk message becomes its own SET_REPORT under the same name, queued in
  // chunk order.
  for (auto& report : vendor_message_reports(code, payload)) send_report(name, std::move(report));
}

void UcClient::send_heartbeat() {
  // A heartbeat still waiting for the default pipe is not doubled.
  if (heartbeat_queued_) return;
  heartbeat_queued_ = true;
  ++heartbeats_sent_;
  send_report("heartbeat", heartbeat_report());
}

// Standard SET_INTERFACE: wValue is the alternate setting, wIndex the interface, and there is no
// data stage.
void UcClient::set_interface(const char* stream, uint8_t interface, uint8_t alternate) {
  ControlRequest r;
  r.name = std::string("SET_INTERFACE(") + std::to_string(interface) + ", " + std::to_string(alternate) + ")";
  r.setup = {kTypeInterfaceOut, kSetInterface, alternate, interface, 0};
  const std::string which = stream;
  r.done = [this, which, interface, alternate](int32_t status, std::span<const uint8_t>, bool timed_out) {
    const bool ok = !timed_out && status == 0;
    events_.write(Event(alternate == kAlternateIdle ? "stream_stop" : "stream_start")
                      .text("stream", which)
                      .num("interface", interface)
                      .num("alternate", alternate)
                      .text("result", timed_out ? "timeout"
                                      : ok      ? "ok"
                                                : "failed")
                      .num("status", static_cast<uint32_t>(status)));
    // Streaming starts only after a successful switch to the streaming alternate, and only if the
    // client is still active and audio is still wanted, because stop_audio() or stop() may have
    // run while the request was outstanding. The first stream to open starts the periods; the
    // second one keeps that schedule.
    if (!ok || alternate == kAlternateIdle || !active_ || !audio_on_) return;
    if (which == "speaker") audio_.start_speaker();
    else audio_.start_microphone();
    if (!next_period_) next_period_ = now_ + kPeriodMs;
  };
  control_.queue(std::move(r), now_);
}

// The audio_on_ guard stops repeated call states from sending SET_INTERFACE again.
void UcClient::start_audio() {
  if (audio_on_) return;
  audio_on_ = true;
  // The periods start once a stream is open; until then nothing is sent.
  if (speaker_) set_interface("speaker", speaker_->interface, kAlternateStreaming);
  if (microphone_) set_interface("microphone", microphone_->interface, kAlternateStreaming);
}

void UcClient::stop_audio() {
  if (!audio_on_) return;
  audio_on_ = false;
  // Local streaming and the periods stop at once, without waiting for the idle SET_INTERFACE to
  // complete.
  audio_.stop();
  next_period_.reset();
  if (speaker_) set_interface("speaker", speaker_->interface, kAlternateIdle);
  if (microphone_) set_interface("microphone", microphone_->interface, kAlternateIdle);
}

// Incoming and outgoing calls count as in a call, both for on-hook and for the script's "idle"
// condition.
bool UcClient::in_a_call() const {
  return call_state_ == CallState::kInCall || call_state_ == CallState::kHold || call_state_ == CallState::kIncoming ||
         call_state_ == CallState::kOutgoing;
}

// Every change sends the display control report. The LED is set on for in_call, outgoing and hold
// and off for end; other states leave it alone. Audio follows only when call_audio is set: in_call
// and outgoing start it, end stops it, and hold leaves it as it is.
void UcClient::set_call_state(CallState state, const std::string& reason) {
  call_state_ = state;
  events_.write(Event("uc_call_state")
                    .text("state", call_state_name(state))
                    .num("value", static_cast<uint8_t>(state))
                    .text("reason", reason));
  send_report(std::string("display_control ") + call_state_name(state), display_control_report(state));
  const bool off_hook = state == CallState::kInCall || state == CallState::kOutgoing || state == CallState::kHold;
  if (off_hook || state == CallState::kEnd) send_report("led", led_report(off_hook));
  if (!options_.call_audio) return;
  if (state == CallState::kInCall || state == CallState::kOutgoing) start_audio();
  else if (state == CallState::kEnd) stop_audio();
}

void UcClient::on_input_report(uint32_t seqnum, std::span<const uint8_t> report) {
  events_.write(Event("hid_input")
                    .num("seqnum", seqnum)
                    .num("length", report.size())
                    .text("hex", hex(report.data(), report.size())));
  // Dispatch is by report id, the first byte.
  if (report[0] == kReportTelephony) {
    if (const auto in = decode_telephony(report.data(), report.size())) on_telephony(*in);
  } else if (report[0] == kReportVendorIn) {
    std::string error;
    const auto m = vendor_in_.feed(report.data(), report.size(), error);
    // One feed can yield both an error and a message, for example an only chunk that cuts off a
    // half-collected message, so both are handled.
    if (!error.empty()) events_.write(Event("hid_input_bad").text("reason", error));
    if (m) on_vendor_message(*m);
  } else {
    events_.write(Event("hid_input_bad")
                      .text("reason", "input report id " + std::to_string(report[0]) + " is none the UC client reads"));
  }
}

// Each key counts toward the script's "key" condition.
void UcClient::on_telephony(const TelephonyInput& in) {
  for (const std::string& key : key_names(in)) {
    ++keys_;
    events_.write(Event("uc_key").text("key", key).text("call_state", call_state_name(call_state_)));
  }
  // The phone's hook switch is relative: off-hook answers (or starts) a call, and toggles hold
  // while one is in progress; on-hook ends it.
  if (in.hook > 0) {
    // Example: off-hook while idle or incoming gives in_call, a second off-hook gives hold, and a
    // third gives in_call again.
    if (call_state_ == CallState::kInCall) set_call_state(CallState::kHold, "off_hook while in call");
    else if (call_state_ == CallState::kHold) set_call_state(CallState::kInCall, "off_hook while on hold");
    else set_call_state(CallState::kInCall, call_state_ == CallState::kIncoming ? "answered" : "off_hook");
  } else if (in.hook < 0 && in_a_call()) {
    // On-hook is ignored unless a call is in progress.
    set_call_state(CallState::kEnd, "on_hook");
  }
  // Each mute press flips the local state and sends the matching icon report.
  if (in.mute) {
    muted_ = !muted_;
    events_.write(Event("uc_mute").text("state", muted_ ? "on" : "off").text("reason", "phone mute key"));
    send_report(muted_ ? "mute_icon on" : "mute_icon off", mute_icon_report(muted_));
  }
}

void UcClient::on_vendor_message(const VendorMessage& m) {
  const std::string name = vendor_message_name(m);
  // The GRUU payload is left out of the hex field because the uc_gruu event below logs it as text.
  events_.write(Event("uc_vendor_message")
                    .text("name", name)
                    .num("code", m.code)
                    .num("length", m.payload.size())
                    .text("hex", name == "gruu"
                                     ? ""
                                     : hex(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size())));
  if (name == "gruu") {
    gruu_ = m.payload;
    ++gruus_;
    events_.write(Event("uc_gruu").text("text", gruu_).num("length", gruu_.size()).num("count", gruus_));
  } else if (name == "signin_request" && options_.signin.size() == 3) {
    send_signin(options_.signin);
  }
}

// Any number of items is sent as given, since the script's sign-in step passes its own list.
void UcClient::send_signin(const std::vector<std::string>& items) {
  // Three messages, in this order: the SIP URI, the user name, the password.
  for (const std::string& item : items) send_vendor_message("signin_credentials", kVendorCredentials, item);
  events_.write(Event("uc_signin_sent").num("items", items.size()));
}

// Runs steps until one waits or the script ends. script_ended_ makes the end event appear once per
// start(), however many later calls reach this point.
void UcClient::run_script() {
  while (active_ && script_at_ < options_.script.size()) {
    if (!run_step(options_.script[script_at_])) return;
    ++script_at_;
  }
  if (active_ && !script_ended_ && !options_.script.empty()) {
    script_ended_ = true;
    events_.write(Event("uc_script_end").num("steps", options_.script.size()));
  }
}

// Runs one step; false while it waits.
bool UcClient::run_step(const ScriptStep& s) {
  using Kind = ScriptStep::Kind;
  switch (s.kind) {
    case Kind::kWait:
      // The deadline is fixed on the first visit and kept across calls. Example: a 500 ms step
      // first reached at 1200 keeps returning false until 1700.
      if (!wait_until_) wait_until_ = now_ + s.ms;
      if (now_ < *wait_until_) return false;
      wait_until_.reset();
      return true;
    case Kind::kWaitFor: {
      // "gruu" and "key" count only events since the previous wait_for finished, through the
      // marks. A condition name not listed here is never met, so such a step always runs to its
      // timeout.
      const bool met = (s.condition == "gruu" && gruus_ > gruu_mark_) || (s.condition == "key" && keys_ > key_mark_) ||
                       (s.condition == "in_call" && call_state_ == CallState::kInCall) ||
                       (s.condition == "idle" && !in_a_call());
      if (!wait_until_) wait_until_ = now_ + s.ms;
      if (!met && now_ < *wait_until_) return false;
      wait_until_.reset();
      // The marks move on whether the wait was met or timed out.
      gruu_mark_ = gruus_;
      key_mark_ = keys_;
      events_.write(Event(met ? "uc_script_wait_met" : "uc_script_wait_timeout").text("condition", s.condition));
      return true;
    }
    case Kind::kCall:
      set_call_state(s.state, "script");
      return true;
    case Kind::kText:
      // The field select goes ahead of the text packets in the queue, so it reaches the device
      // first.
      send_report("field_select", field_select_report(s.field));
      for (auto& r : text_reports(s.text)) send_report("text", std::move(r));
      return true;
    case Kind::kMute:
      muted_ = s.on;
      events_.write(Event("uc_mute").text("state", muted_ ? "on" : "off").text("reason", "script"));
      send_report(muted_ ? "mute_icon on" : "mute_icon off", mute_icon_report(muted_));
      return true;
    case Kind::kLed:
      send_report("led", led_report(s.on));
      return true;
    case Kind::kSignin:
      send_signin(s.items);
      return true;
    case Kind::kDismissSignin:
      send_vendor_message("dismiss_signin", kVendorDismissSignin, {});
      return true;
    case Kind::kSignoutDeskphone:
      send_vendor_message("signout_deskphone", kVendorSignoutDeskphone, {});
      return true;
    case Kind::kHeartbeat:
      // A step value of 0 stops heartbeats. Otherwise the next one is due one interval from now
      // and none is sent immediately; tick() keeps using this interval.
      heartbeat_ms_ = s.ms;
      if (s.ms == 0) next_heartbeat_.reset();
      else next_heartbeat_ = now_ + s.ms;
      return true;
    case Kind::kAudio:
      if (s.on) start_audio();
      else stop_audio();
      return true;
    case Kind::kReport:
      send_report("report", s.report);
      return true;
  }
  // Reached only for a kind the switch does not list.
  return true;
}

}  // namespace vbus
