// The bus node's control codes as Norvex sends them: the same answers the bus simulator gives, so
// that Norvex works with either.
#include "busdriver/bus_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace busdriver;

namespace {

using Bytes = std::vector<uint8_t>;

// The code goes first as four little-endian bytes, followed by the input; kCodePortStatus-style
// code 0x2A400C becomes 0C 40 2A 00.
Bytes message(uint32_t code, const Bytes& input) {
  Bytes m;
  m.reserve(4 + input.size());
  for (int shift = 0; shift < 32; shift += 8) m.push_back(static_cast<uint8_t>(code >> shift));
  for (uint8_t b : input) m.push_back(b);
  return m;
}
// The status is the first four bytes of the answer, read little-endian; every answer checked here
// is at least four bytes long.
uint32_t status_of(const Bytes& answer) {
  // The top byte is cast before the 24-bit shift, because a promoted int shifted that far would
  // overflow for bytes of 0x80 and above.
  return answer[0] | answer[1] << 8 | answer[2] << 16 | static_cast<uint32_t>(answer[3]) << 24;
}
Bytes plugin_record(uint8_t port, uint32_t device_id = 0x00010001, uint8_t speed = 2) {
  return {static_cast<uint8_t>(device_id),
          static_cast<uint8_t>(device_id >> 8),
          static_cast<uint8_t>(device_id >> 16),
          static_cast<uint8_t>(device_id >> 24),
          0x09,
          0x12,
          0x55,
          0x40,
          0x41,
          0x01,
          speed,
          4,
          0,
          0,
          0,
          port};
}

TEST(BusControl, PortStatusPlugInAndUnplugAnswerAsTheBusSimulatorDoes) {
  std::string log;
  BusControl control([&log](const std::string& l) { log += l + "\n"; });
  std::vector<PlugInRecord> plugged;
  std::vector<unsigned> unplugged;
  control.on_plugged = [&](const PlugInRecord& r) { plugged.push_back(r); };
  control.on_unplugged = [&](unsigned p) { unplugged.push_back(p); };

  // With no input, port status answers a zero status followed by 128 bytes, one per port, all zero
  // while nothing is plugged in.
  Bytes answer = control.serve(message(kCodePortStatus, {}));
  ASSERT_EQ(answer.size(), 4u + 128u);
  EXPECT_EQ(status_of(answer), 0u);
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), Bytes(128, 0));

  struct Case {
    const char* name;
    Bytes message;
    uint32_t status;
  } refused[] = {
      {"short message", {1, 2}, kStatusInvalidParameter},
      {"unknown code", message(0x2A4010, {}), kStatusInvalidFunction},
      {"plug-in record of 15 bytes", message(kCodePlugin, Bytes(15, 0)), kStatusInvalidParameter},
      {"wrong device id", message(kCodePlugin, plugin_record(1, 0x00020001)), kStatusInvalidParameter},
      {"high speed", message(kCodePlugin, plugin_record(1, 0x00010001, 3)), kStatusInvalidParameter},
      {"port 0", message(kCodePlugin, plugin_record(0)), kStatusInvalidParameter},
      {"port 128", message(kCodePlugin, plugin_record(128)), kStatusInvalidParameter},
      {"unplug of a free port", message(kCodeUnplug, {1, 0, 0, 0}), kStatusInvalidParameter},
  };
  // Every refusal answers with the four status bytes alone, and none of them reaches on_plugged.
  for (const auto& c : refused) {
    answer = control.serve(c.message);
    EXPECT_EQ(status_of(answer), c.status) << c.name;
    EXPECT_EQ(answer.size(), 4u) << c.name;
  }
  EXPECT_TRUE(plugged.empty());

  answer = control.serve(message(kCodePlugin, plugin_record(1)));
  EXPECT_EQ(answer, Bytes(4, 0));
  ASSERT_EQ(plugged.size(), 1u);
  EXPECT_EQ(plugged[0].vendor_id, 0x1209);
  EXPECT_EQ(plugged[0].product_id, 0x4055);
  answer = control.serve(message(kCodePortStatus, {}));
  // The port-status byte for port 1 sits at offset 4 + 1, and it becomes 1 once the device is
  // plugged in.
  EXPECT_EQ(answer[4 + 1], 1);
  EXPECT_EQ(status_of(control.serve(message(kCodePlugin, plugin_record(1)))), kStatusInvalidParameter);
  // The unplug port is a four-byte little-endian word, so {1, 0, 0, 1} reads as 0x01000001, not as
  // port 1.
  EXPECT_EQ(status_of(control.serve(message(kCodeUnplug, {1, 0, 0, 1}))), kStatusInvalidParameter);
  EXPECT_EQ(control.serve(message(kCodeUnplug, {1, 0, 0, 0})), Bytes(4, 0));
  EXPECT_EQ(unplugged, std::vector<unsigned>{1});

  // A handle closed with the device still in: the device is gone all the same.
  control.serve(message(kCodePlugin, plugin_record(2)));
  // release_all reports each port still occupied through on_unplugged and leaves every port free.
  control.release_all();
  EXPECT_EQ(unplugged, (std::vector<unsigned>{1, 2}));
  answer = control.serve(message(kCodePortStatus, {}));
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), Bytes(128, 0));
}

}  // namespace
