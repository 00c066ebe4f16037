#include "data_exchange.h"

namespace vbus {

void DataExchange::connected(int fd) {
  fd_ = fd;
  events_.write(Event("data_connected"));
}

void DataExchange::disconnected() {
  fd_ = -1;
  events_.write(Event("data_disconnected"));
}

void DataExchange::record(std::span<const uint8_t> bytes) {
  events_.write(Event("data_record").num("length", bytes.size()));
}

void DataExchange::plugged(const PlugInRecord&) {}

void DataExchange::unplugged(unsigned) {}

}  // namespace vbus
