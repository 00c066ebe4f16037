/*
 * Runs the host side of enumeration as a queue of control steps. start seeds the plan with one
 * device-descriptor request. issue_next moves the front step into current_, sends it as a USB/IP
 * submit on endpoint 0 and arms a deadline. reply validates the answer and calls that step's
 * handler, which fills result_ and queues later steps, at the back or, for strings, at the front.
 * Protocol deviations are only counted through check_failed, while fail ends the run; an empty
 * plan leads to finish, which also fails unless both audio streams were found.
 */
#include "enumeration.h"

#include <algorithm>

#include "descriptor_bytes.h"

namespace vbus {

namespace {

// Standard requests (USB 2.0, tables 9-2, 9-4, 9-5) and the HID class request SET_IDLE (HID 1.11, 7.2).
constexpr uint8_t kTypeDeviceIn = 0x80;
constexpr uint8_t kTypeDeviceOut = 0x00;
constexpr uint8_t kTypeInterfaceIn = 0x81;
constexpr uint8_t kTypeInterfaceOut = 0x01;
constexpr uint8_t kTypeClassInterfaceOut = 0x21;
// Bit 7 of bmRequestType marks a device-to-host request; issue_next and reply use it to choose the
// USB/IP direction, the buffer length and what data a reply may carry.
constexpr uint8_t kDirectionInBit = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kSetIdle = 0x0A;
// The first device descriptor request asks for more than the descriptor, as hosts do before
// they know bMaxPacketSize0; the first 8 bytes are enough to go on.
constexpr uint16_t kFirstDeviceRequestLength = 64;
// on_device_short ends the enumeration below this many bytes but only counts a check for any other
// length short of 18.
constexpr std::size_t kDeviceHeadNeeded = 8;
// A string descriptor's bLength is one byte, so 255 covers the longest one.
constexpr uint16_t kStringRequestLength = 255;
constexpr uint8_t kLanguageIdsIndex = 0;
// The low byte of a string request's wValue is the string index; on_string keys result_.strings by
// it.
constexpr uint16_t kStringIndexMask = 0xFF;
constexpr uint8_t kIdleIndefinite = 0;  // SET_IDLE duration 0: report only on change

// Builds a GET_DESCRIPTOR wValue with the descriptor type above the index, as USB 2.0 puts type in
// the high byte and index in the low byte.
uint16_t descriptor_value(uint8_t type, uint8_t index) { return static_cast<uint16_t>((type << kBitsPerByte) | index); }

// Comma-separated with no trailing comma, so {44100, 48000} gives "44100,48000" and an empty list
// gives an empty string.
std::string join_rates(const std::vector<uint32_t>& rates) {
  std::string out;
  for (uint32_t r : rates) out += (out.empty() ? "" : ",") + std::to_string(r);
  return out;
}

}  // namespace

Enumerator::Enumerator(EventLog& events, Send send, uint64_t reply_timeout_ms)
    : events_(events), send_(std::move(send)), reply_timeout_ms_(reply_timeout_ms) {}

// Resets every per-device field so one Enumerator can serve a new plug-in. Only the first request
// is planned here; each later step is queued by the handler of the step before it. state_ must be
// kRunning before issue_next, which otherwise does nothing.
void Enumerator::start(const PlugInRecord& device, uint64_t now_ms) {
  result_ = EnumerationResult{};
  result_.plugged = device;
  plan_.clear();
  current_.reset();
  next_seqnum_ = 1;
  state_ = State::kRunning;
  events_.write(Event("enumeration_started").num("port", device.port));
  plan_.push_back({"GET_DESCRIPTOR(device, " + std::to_string(kFirstDeviceRequestLength) + ")",
                   {kTypeDeviceIn, kGetDescriptor, descriptor_value(kDescDevice, 0), 0, kFirstDeviceRequestLength},
                   &Enumerator::on_device_short});
  issue_next(now_ms);
}

// Empty when nothing is outstanding, so a caller only waits for a deadline that tick would act on.
std::optional<uint64_t> Enumerator::deadline() const {
  if (state_ != State::kRunning || !current_) return std::nullopt;
  return deadline_;
}

// Sends the front step of the plan. With the plan empty, the enumeration is finished instead.
void Enumerator::issue_next(uint64_t now_ms) {
  if (state_ != State::kRunning) return;
  if (plan_.empty()) {
    finish();
    return;
  }
  current_ = std::move(plan_.front());
  plan_.pop_front();
  SubmitRequest r;
  // Every request takes a fresh number, so next_seqnum_ always stays one past the last number
  // used.
  r.seqnum = current_seqnum_ = next_seqnum_++;
  r.setup = current_->setup;
  const bool in = (r.setup.request_type & kDirectionInBit) != 0;
  r.direction = in ? kUsbipDirIn : kUsbipDirOut;
  r.ep = 0;
  // The OUT requests planned here have no data stage, so only IN requests ask for a buffer, of
  // wLength bytes.
  r.transfer_buffer_length = in ? r.setup.length : 0;
  deadline_ = now_ms + reply_timeout_ms_;
  // fail clears current_, so a request that could not be sent leaves no deadline behind.
  if (!send_(encode_submit(r))) fail("the request could not be sent");
}

void Enumerator::reply(std::span<const uint8_t> record, uint64_t now_ms) {
  const auto reply = decode_reply(record);
  // Captured before any reset so the usb_reply event names the request it answers.
  const std::string request = current_ ? current_->name : std::string("none");
  // A malformed or stray record is only counted; the outstanding request keeps waiting, and tick
  // may still time it out.
  if (!reply) {
    check_failed("a record of " + std::to_string(record.size()) + " bytes, shorter than a reply header");
    return;
  }
  if (state_ != State::kRunning || !current_) {
    check_failed("reply with seqnum " + std::to_string(reply->seqnum) + " while no request is outstanding");
    return;
  }
  events_.write(Event("usb_reply")
                    .num("seqnum", reply->seqnum)
                    .text("request", request)
                    .num("status", static_cast<uint32_t>(reply->status))
                    .num("actual_length", reply->actual_length));
  // A wrong command or seqnum is counted and leaves current_ outstanding, so the matching reply
  // can still arrive.
  if (reply->command != kUsbipRetSubmit) {
    check_failed("reply command " + std::to_string(reply->command) + ", not " + std::to_string(kUsbipRetSubmit));
    return;
  }
  if (reply->seqnum != current_seqnum_) {
    check_failed("reply seqnum " + std::to_string(reply->seqnum) + " while " + std::to_string(current_seqnum_) +
                 " is outstanding");
    return;
  }
  // The step leaves current_ before its handler runs, so the handler's queued steps are what
  // issue_next sends next.
  const Step step = std::move(*current_);
  current_.reset();
  if (reply->status != 0) {
    // A stall with kAccept is recorded as set_idle_stalled (only SET_IDLE uses it). A stall with
    // kCheck is counted. Both carry on with the next step; any other non-zero status ends the
    // enumeration.
    if (reply->status == kUsbipStatusStall && step.on_stall != Step::OnStall::kFail) {
      if (step.on_stall == Step::OnStall::kAccept) result_.set_idle_stalled = true;
      else check_failed(step.name + " stalled");
      issue_next(now_ms);
      return;
    }
    fail(step.name + " answered with status " + std::to_string(reply->status));
    return;
  }
  const bool in = (step.setup.request_type & kDirectionInBit) != 0;
  auto data = reply->data;
  if (reply->actual_length != data.size()) {
    check_failed(step.name + ": actual_length " + std::to_string(reply->actual_length) + " but " +
                 std::to_string(data.size()) + " bytes behind the header");
  }
  // An IN reply longer than wLength is cut to wLength, so 20 bytes for wLength 18 reach the
  // handler as 18.
  if (in && data.size() > step.setup.length) {
    check_failed(step.name + ": " + std::to_string(data.size()) + " bytes for wLength " +
                 std::to_string(step.setup.length));
    data = data.first(step.setup.length);
  }
  // A status reply to an OUT request must carry no data at all.
  if (!in && (reply->actual_length != 0 || !data.empty())) {
    check_failed(step.name + ": a status reply with actual_length " + std::to_string(reply->actual_length));
  }
  (this->*step.handler)(step, data.first(std::min<std::size_t>(data.size(), in ? reply->actual_length : 0)));
  // If the handler called fail, state_ is no longer kRunning and issue_next sends nothing.
  issue_next(now_ms);
}

void Enumerator::tick(uint64_t now_ms) {
  // The deadline is inclusive: a tick at exactly deadline_ already fails.
  if (state_ == State::kRunning && current_ && now_ms >= deadline_) {
    fail("no reply to " + current_->name + " within " + std::to_string(reply_timeout_ms_) + " ms");
  }
}

void Enumerator::abort(const std::string& reason) {
  // Ignored once enumerated or failed, so a late disconnect neither logs a second failure nor
  // changes the outcome.
  if (state_ == State::kRunning) fail(reason);
}

// Logs the outstanding request, if any, before clearing it and the plan; on_enumerated is then
// never called.
void Enumerator::fail(const std::string& reason) {
  Event e("enumeration_failed");
  e.text("reason", reason);
  if (current_) e.text("request", current_->name);
  e.num("checks_failed", result_.checks_failed);
  events_.write(e);
  state_ = State::kFailed;
  current_.reset();
  plan_.clear();
}

// Counts and logs only; the enumeration goes on.
void Enumerator::check_failed(const std::string& reason) {
  ++result_.checks_failed;
  events_.write(Event("usb_check_failed").text("reason", reason));
}

// Failed checks are counted and warnings only logged. Both lists are cleared, so a Checks reported
// again adds nothing twice.
void Enumerator::report_checks(Checks& checks) {
  for (const auto& reason : checks.failed) check_failed(reason);
  checks.failed.clear();
  for (const auto& reason : checks.warned) events_.write(Event("usb_check_warning").text("reason", reason));
  checks.warned.clear();
}

// Only the first 8 bytes are required, the part holding bMaxPacketSize0. Any length other than 18
// is still counted, and the full 18-byte descriptor is always asked for next.
void Enumerator::on_device_short(const Step&, std::span<const uint8_t> data) {
  if (data.size() < kDeviceHeadNeeded) {
    fail("the first device descriptor reply has " + std::to_string(data.size()) + " bytes");
    return;
  }
  if (data.size() != kDeviceDescriptorSize) {
    check_failed("GET_DESCRIPTOR(device, 64) gave " + std::to_string(data.size()) + " bytes, not the descriptor's 18");
  }
  plan_.push_back({"GET_DESCRIPTOR(device, 18)",
                   {kTypeDeviceIn, kGetDescriptor, descriptor_value(kDescDevice, 0), 0, kDeviceDescriptorSize},
                   &Enumerator::on_device});
}

// An unparsable descriptor ends the run; ids that differ from the plug-in record are only counted.
void Enumerator::on_device(const Step&, std::span<const uint8_t> data) {
  Checks checks;
  const auto device = parse_device_descriptor(data, checks);
  report_checks(checks);
  if (!device) {
    fail("no device descriptor");
    return;
  }
  result_.device = *device;
  // The device must be what the bus was told at the plug-in.
  const PlugInRecord& p = result_.plugged;
  if (device->vendor_id != p.vendor_id)
    check_failed("idVendor " + hex(device->vendor_id, 4) + " but the plug-in said " + hex(p.vendor_id, 4));
  if (device->product_id != p.product_id)
    check_failed("idProduct " + hex(device->product_id, 4) + " but the plug-in said " + hex(p.product_id, 4));
  if (device->bcd_device != p.device_release)
    check_failed("bcdDevice " + hex(device->bcd_device, 4) + " but the plug-in said " + hex(p.device_release, 4));
  // The 9-byte configuration header comes first to learn wTotalLength.
  plan_.push_back(
      {"GET_DESCRIPTOR(configuration, 9)",
       {kTypeDeviceIn, kGetDescriptor, descriptor_value(kDescConfiguration, 0), 0, kConfigurationHeaderSize},
       &Enumerator::on_configuration_head});
}

void Enumerator::on_configuration_head(const Step&, std::span<const uint8_t> data) {
  Checks checks;
  const auto total = configuration_total_length(data, checks);
  // A wrong header length is flagged only when wTotalLength was read; without it the run ends
  // below.
  if (total && data.size() != kConfigurationHeaderSize) {
    checks.fail("GET_DESCRIPTOR(configuration, 9) gave " + std::to_string(data.size()) + " bytes");
  }
  report_checks(checks);
  if (!total) {
    fail("no configuration descriptor");
    return;
  }
  // The second request asks for exactly wTotalLength bytes, so on_configuration can compare the
  // reply with the parsed total.
  plan_.push_back({"GET_DESCRIPTOR(configuration, " + std::to_string(*total) + ")",
                   {kTypeDeviceIn, kGetDescriptor, descriptor_value(kDescConfiguration, 0), 0, *total},
                   &Enumerator::on_configuration});
}

// Queues the rest of the plan in this order: string 0 when any string is named, SET_CONFIGURATION,
// one SET_INTERFACE per streaming interface, then SET_IDLE and the report descriptor when a HID
// interface exists.
void Enumerator::on_configuration(const Step&, std::span<const uint8_t> data) {
  Checks checks;
  const auto config = parse_configuration(data, checks);
  if (config && data.size() != config->total_length) {
    checks.fail("configuration reply of " + std::to_string(data.size()) + " bytes, wTotalLength " +
                std::to_string(config->total_length));
  }
  report_checks(checks);
  if (!config) {
    fail("no configuration descriptor");
    return;
  }
  EnumerationResult& r = result_;
  r.configuration = *config;
  if (config->num_interfaces != r.plugged.interface_count) {
    check_failed("bNumInterfaces " + std::to_string(config->num_interfaces) + " but the plug-in said " +
                 std::to_string(r.plugged.interface_count));
  }
  // A missing stream does not fail here; finish checks both once the plan is done.
  r.speaker = find_stream(*config, true);
  r.microphone = find_stream(*config, false);
  if (const Interface* hid = find_hid_interface(*config)) {
    r.hid_interface = hid->number;
    // A HID interface without a report length yields 0, so the report descriptor request then asks
    // for 0 bytes.
    r.hid_report_length = hid->hid_report_length.value_or(0);
  } else {
    check_failed("the configuration has no HID interface");
  }

  // A string index of 0 means no string, so the language ids are requested only when some
  // descriptor names a string.
  const bool any_string =
      r.device.manufacturer != 0 || r.device.product != 0 || r.device.serial_number != 0 || !config->strings.empty();
  if (any_string) {
    plan_.push_back(
        {"GET_DESCRIPTOR(string 0, 255)",
         {kTypeDeviceIn, kGetDescriptor, descriptor_value(kDescString, kLanguageIdsIndex), 0, kStringRequestLength},
         &Enumerator::on_languages});
  }
  plan_.push_back({"SET_CONFIGURATION(" + std::to_string(config->value) + ")",
                   {kTypeDeviceOut, kSetConfiguration, config->value, 0, 0},
                   &Enumerator::on_status});
  // Several interface descriptors can share a number through alternate settings, so each streaming
  // interface is collected once, in first-seen order.
  std::vector<uint8_t> streaming;
  for (const auto& i : config->interfaces) {
    if (i.interface_class == kClassAudio && i.interface_subclass == kSubclassAudioStreaming &&
        std::find(streaming.begin(), streaming.end(), i.number) == streaming.end()) {
      streaming.push_back(i.number);
    }
  }
  for (uint8_t n : streaming) {
    // wValue 0 selects alternate setting 0; wIndex carries the interface number.
    plan_.push_back({"SET_INTERFACE(" + std::to_string(n) + ", 0)",
                     {kTypeInterfaceOut, kSetInterface, 0, n, 0},
                     &Enumerator::on_status});
  }
  if (r.hid_interface) {
    const uint8_t n = *r.hid_interface;
    // wValue 0 gives duration 0 for every report id; wIndex is the HID interface.
    Step idle{"SET_IDLE(" + std::to_string(n) + ")",
              {kTypeClassInterfaceOut, kSetIdle, kIdleIndefinite, n, 0},
              &Enumerator::on_status};
    // HID 1.11 makes SET_IDLE optional for devices outside the boot protocol: a stall is an answer.
    idle.on_stall = Step::OnStall::kAccept;
    plan_.push_back(idle);
    // wLength is the length the HID descriptor gave, which on_report_descriptor checks the reply
    // against.
    plan_.push_back({"GET_DESCRIPTOR(report, interface " + std::to_string(n) + ")",
                     {kTypeInterfaceIn, kGetDescriptor, descriptor_value(kDescHidReport, 0), n, r.hid_report_length},
                     &Enumerator::on_report_descriptor});
  }
}

// Without a language id no string can be requested, so the plan goes straight on to
// SET_CONFIGURATION. Only the first language is used.
void Enumerator::on_languages(const Step&, std::span<const uint8_t> data) {
  Checks checks;
  result_.languages = parse_language_ids(data, checks);
  report_checks(checks);
  if (result_.languages.empty()) return;  // the strings cannot be asked for
  const uint16_t language = result_.languages.front();
  std::vector<uint8_t> indices(result_.configuration.strings.begin(), result_.configuration.strings.end());
  // Device strings come first, then the configuration's. Zeros and repeats are dropped, keeping
  // first-seen order.
  indices.insert(indices.begin(), {result_.device.manufacturer, result_.device.product, result_.device.serial_number});
  std::vector<uint8_t> wanted;
  for (uint8_t i : indices) {
    if (i != 0 && std::find(wanted.begin(), wanted.end(), i) == wanted.end()) wanted.push_back(i);
  }
  // The strings come before SET_CONFIGURATION, as they were named by the descriptors just read.
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
    // Pushing to the front in reverse keeps their order: wanted {1,2,3} pushes 3, 2, then 1, so 1,
    // 2, 3 run before SET_CONFIGURATION. A stalled string is counted but does not end the
    // enumeration.
    plan_.push_front(
        {"GET_DESCRIPTOR(string " + std::to_string(*it) + ", 255)",
         {kTypeDeviceIn, kGetDescriptor, descriptor_value(kDescString, *it), language, kStringRequestLength},
         &Enumerator::on_string,
         Step::OnStall::kCheck});
  }
}

void Enumerator::on_string(const Step& step, std::span<const uint8_t> data) {
  Checks checks;
  const auto text = parse_string_descriptor(data, checks);
  // Failed reasons are prefixed with the request name so the log shows which index failed;
  // warnings stay as they are.
  for (auto& reason : checks.failed) reason.insert(0, step.name + ": ");
  report_checks(checks);
  // A string that fails to parse gets no map entry, and finish then reports it as empty.
  if (text) result_.strings[static_cast<uint8_t>(step.setup.value & kStringIndexMask)] = *text;
}

// Nothing to store; reply has already checked that the status stage carried no data.
void Enumerator::on_status(const Step&, std::span<const uint8_t>) {}

// A length mismatch is only counted; the bytes are still kept and parsed.
void Enumerator::on_report_descriptor(const Step&, std::span<const uint8_t> data) {
  Checks checks;
  if (data.size() != result_.hid_report_length) {
    checks.fail("report descriptor of " + std::to_string(data.size()) + " bytes, the HID descriptor says " +
                std::to_string(result_.hid_report_length));
  }
  result_.report_bytes.assign(data.begin(), data.end());
  result_.report = parse_report_descriptor(data, checks);
  report_checks(checks);
}

void Enumerator::finish() {
  EnumerationResult& r = result_;
  // Both audio streams are required; when both are missing, the speaker is named.
  if (!r.speaker || !r.microphone) {
    fail(!r.speaker ? "the configuration has no speaker stream (isochronous OUT)"
                    : "the configuration has no microphone stream (isochronous IN)");
    return;
  }
  std::vector<uint8_t> ids;
  std::string reports;
  // Report ids are collected once each in first-seen order. reports lists kind:id:bytes per
  // report, such as "input:1:8,output:2:2".
  for (const auto& rep : r.report.reports) {
    if (std::find(ids.begin(), ids.end(), rep.id) == ids.end()) ids.push_back(rep.id);
    reports += (reports.empty() ? "" : ",") + std::string(report_kind_name(rep.kind)) + ":" + std::to_string(rep.id) +
               ":" + std::to_string(rep.bytes());
  }
  std::string id_list;
  for (uint8_t id : ids) id_list += (id_list.empty() ? "" : ",") + std::to_string(id);
  // An index with no stored string, including 0, gives an empty string.
  auto text_of = [&r](uint8_t index) { return r.strings.contains(index) ? r.strings.at(index) : std::string(); };
  // The state changes before the event is logged and the callback runs, so both see a finished
  // enumeration.
  state_ = State::kEnumerated;
  events_.write(Event("enumerated")
                    .num("port", r.plugged.port)
                    .num("vendor_id", r.device.vendor_id)
                    .num("product_id", r.device.product_id)
                    .num("device_release", r.device.bcd_device)
                    .text("manufacturer", text_of(r.device.manufacturer))
                    .text("product", text_of(r.device.product))
                    .num("configuration_total_length", r.configuration.total_length)
                    .num("interfaces", r.configuration.num_interfaces)
                    .num("speaker_interface", r.speaker->interface)
                    .text("speaker_rates", join_rates(r.speaker->format.rates))
                    .num("speaker_channels", r.speaker->format.channels)
                    .num("speaker_bits", r.speaker->format.bit_resolution)
                    .num("speaker_max_packet", r.speaker->endpoint.max_packet_size)
                    .num("microphone_interface", r.microphone->interface)
                    .text("microphone_rates", join_rates(r.microphone->format.rates))
                    .num("microphone_channels", r.microphone->format.channels)
                    .num("microphone_bits", r.microphone->format.bit_resolution)
                    .num("microphone_max_packet", r.microphone->endpoint.max_packet_size)
                    .num("hid_interface", r.hid_interface.value_or(0))
                    .num("hid_report_length", r.report_bytes.size())
                    .text("report_ids", id_list)
                    .text("reports", reports)
                    .text("set_idle", r.set_idle_stalled ? "stalled" : "ok")
                    .num("checks_failed", r.checks_failed));
  if (on_enumerated) on_enumerated(r);
}

}  // namespace vbus
