/*
 * Drives the host side of the data connection for one plugged device. The enumerator and the UC
 * client both send through send(). Records from the device go to the UC client first and otherwise
 * to the enumerator. start_at_ arms enumeration; whichever of connected() and plugged() finds the
 * other already in place sets it, and tick() starts enumeration once that time has passed. A
 * disconnect or unplug clears the pending start, stops the UC client and aborts the enumerator. A
 * finished enumeration lists the audio endpoints, writes the lsusb text and, when enabled, starts
 * the UC client.
 */
#include "data_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "audio_endpoints.h"
#include "lsusb_print.h"

namespace vbus {

DataExchange::DataExchange(EventLog& events, const Options& options, Clock clock)
    : events_(events),
      options_(options),
      clock_(std::move(clock)),
      enumerator_(
          events, [this](const std::vector<uint8_t>& r) { return send(r); }, options.reply_timeout_ms),
      uc_(
          events, [this](const std::vector<uint8_t>& r) { return send(r); }, options) {
  // The sound server is used only when its address is non-empty; otherwise list_endpoints() falls
  // back to the list file.
  const std::string server = sound_server_address(options.sound_server);
  if (!server.empty()) sound_server_ = std::make_unique<SoundServerEndpoints>(server, options.instance);
  enumerator_.on_enumerated = [this](const EnumerationResult& r) {
    enumerated(r);
    // The UC client gets the enumerator's next sequence number, so both keep one numbering on the
    // connection.
    if (options_.uc_client) uc_.start(r, enumerator_.next_seqnum(), clock_());
  };
}

void DataExchange::connected(int fd) {
  fd_ = fd;
  events_.write(Event("data_connected"));
  // With a 100 ms debounce, a connection made at 5000 ms while a device is plugged arms the start
  // for 5100 ms.
  if (device_ && options_.enumerate) start_at_ = clock_() + options_.connect_debounce_ms;
}

void DataExchange::disconnected() {
  fd_ = -1;
  start_at_.reset();
  uc_.stop();
  enumerator_.abort("the data connection closed");
  events_.write(Event("data_disconnected"));
}

void DataExchange::record(std::span<const uint8_t> bytes) {
  // The UC client's transfers run at a hundred a second; they are shown by its own events.
  if (uc_.active() && uc_.record(bytes, clock_())) return;
  events_.write(Event("data_record").num("length", bytes.size()));
  // A record that arrives while the enumerator is idle is logged and then dropped.
  if (options_.enumerate && enumerator_.state() != Enumerator::State::kIdle) enumerator_.reply(bytes, clock_());
}

void DataExchange::plugged(const PlugInRecord& device) {
  device_ = device;
  // A host resets and addresses a device only after the connect debounce (USB 2.0, 7.1.7.3).
  if (fd_ >= 0 && options_.enumerate) start_at_ = clock_() + options_.connect_debounce_ms;
}

void DataExchange::unplugged(unsigned) {
  device_.reset();
  start_at_.reset();
  uc_.stop();
  enumerator_.abort("the device was unplugged");
  if (endpoints_listed_) list_endpoints(false);
}

void DataExchange::tick() {
  const uint64_t now = clock_();
  if (start_at_ && now >= *start_at_) {
    // Cleared before its conditions are checked, so if the device or the connection went away in
    // the meantime, the start is dropped rather than retried.
    start_at_.reset();
    if (device_ && fd_ >= 0) enumerator_.start(*device_, now);
  }
  enumerator_.tick(now);
  uc_.tick(now);
}

std::optional<uint64_t> DataExchange::next_deadline() const {
  std::optional<uint64_t> d;
  // The earliest of the three pending times wins: with a start at 5100 and a UC deadline at 5050,
  // the result is 5050.
  for (const auto& c : {start_at_, enumerator_.deadline(), uc_.next_deadline()}) {
    if (c && (!d || *c < *d)) d = c;
  }
  return d;
}

void DataExchange::stop() {
  uc_.stop();
  if (endpoints_listed_) list_endpoints(false);
}

bool DataExchange::send(const std::vector<uint8_t>& record) {
  if (fd_ < 0) return false;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT makes a
    // full socket fail at once. Only an interrupted call is retried, and anything short of the
    // whole record counts as a failure.
    n = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(record.size());
}

void DataExchange::enumerated(const EnumerationResult& r) {
  list_endpoints(true, &r);
  if (options_.lsusb_path.empty()) return;
  const std::string text = lsusb_text(r);
  // "-" sends the text to standard output. Any other path is opened for writing with close-on-exec
  // ("e"), and a file that cannot be opened is skipped without an event.
  if (options_.lsusb_path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  if (std::FILE* f = std::fopen(options_.lsusb_path.c_str(), "we")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

namespace {

uint32_t highest_rate(const std::optional<AudioStream>& stream) {
  // Zero stands for an absent stream or a stream with no rates; endpoint_format() likewise gives
  // zero channels for an absent stream.
  if (!stream || stream->format.rates.empty()) return 0;
  return *std::max_element(stream->format.rates.begin(), stream->format.rates.end());
}

DeviceEndpointFormat endpoint_format(const EnumerationResult& r) {
  DeviceEndpointFormat f;
  f.vendor_id = r.plugged.vendor_id;
  f.product_id = r.plugged.product_id;
  f.speaker_rate = highest_rate(r.speaker);
  f.speaker_channels = r.speaker ? r.speaker->format.channels : 0;
  f.microphone_rate = highest_rate(r.microphone);
  f.microphone_channels = r.microphone ? r.microphone->format.channels : 0;
  return f;
}

}  // namespace

void DataExchange::list_endpoints(bool present, const EnumerationResult* r) {
  if (sound_server_) {
    std::string error;
    const bool ok = present ? sound_server_->add(r != nullptr ? endpoint_format(*r) : DeviceEndpointFormat{}, error)
                            : sound_server_->remove(error);
    // A failed removal leaves nothing to remove later: the modules are forgotten either way.
    endpoints_listed_ = present && ok;
    if (ok) {
      events_.write(Event("audio_endpoints")
                        .text("state", present ? "present" : "notpresent")
                        .text("server", sound_server_->server())
                        .text("sink", sound_server_->sink_name())
                        .text("source", sound_server_->source_name()));
    } else {
      events_.write(Event("audio_endpoints_failed").text("reason", error).text("server", sound_server_->server()));
    }
    return;
  }
  const std::string path = endpoint_list_path(options_.root);
  std::string error;
  // endpoints_listed_ changes only when the list file was updated, so after a failed removal it
  // stays set and the next unplug or stop() tries the removal again.
  if (update_endpoint_list(path, device_endpoints(present), error)) {
    endpoints_listed_ = present;
    events_.write(Event("audio_endpoints").text("state", present ? "present" : "notpresent").text("path", path));
  } else {
    events_.write(Event("audio_endpoints_failed").text("reason", error));
  }
}

}  // namespace vbus
