#include "data_exchange.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "audio_endpoints.h"
#include "lsusb_print.h"

namespace vbus {

DataExchange::DataExchange(EventLog& events, const Options& options, Clock clock)
    : events_(events),
      options_(options),
      clock_(std::move(clock)),
      enumerator_(events, [this](const std::vector<uint8_t>& r) { return send(r); }, options.reply_timeout_ms),
      uc_(events, [this](const std::vector<uint8_t>& r) { return send(r); }, options) {
  enumerator_.on_enumerated = [this](const EnumerationResult& r) {
    enumerated(r);
    if (options_.uc_client) uc_.start(r, enumerator_.next_seqnum(), clock_());
  };
}

void DataExchange::connected(int fd) {
  fd_ = fd;
  events_.write(Event("data_connected"));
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
    start_at_.reset();
    if (device_ && fd_ >= 0) enumerator_.start(*device_, now);
  }
  enumerator_.tick(now);
  uc_.tick(now);
}

std::optional<uint64_t> DataExchange::next_deadline() const {
  std::optional<uint64_t> d;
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
    n = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(record.size());
}

void DataExchange::enumerated(const EnumerationResult& r) {
  list_endpoints(true);
  if (options_.lsusb_path.empty()) return;
  const std::string text = lsusb_text(r);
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

void DataExchange::list_endpoints(bool present) {
  const std::string path = endpoint_list_path(options_.root);
  std::string error;
  if (update_endpoint_list(path, device_endpoints(present), error)) {
    endpoints_listed_ = present;
    events_.write(Event("audio_endpoints").text("state", present ? "present" : "notpresent").text("path", path));
  } else {
    events_.write(Event("audio_endpoints_failed").text("reason", error));
  }
}

}  // namespace vbus
