#include <gtest/gtest.h>

#include "common/deskphone_identity.h"

using namespace zelto::common;

namespace {

using platform::audio::DataFlow;
using platform::audio::EndpointProperties;

TEST(DeskPhoneEndpointName, OnlyTheEmulatedDevicesEndpointsTakeThePhonesNames) {
  struct Case {
    DataFlow flow;
    std::vector<std::pair<std::string, std::string>> props;
    uint32_t vendor;
    std::string name;
  };
  const std::vector<Case> cases = {
      {DataFlow::Render, {{"device.vendor.id", "1209"}, {"device.product.id", "4055"}}, 0x1209, "Speakers (Corvala DeskPhone)"},
      {DataFlow::Capture, {{"device.vendor.id", "1209"}, {"device.product.id", "0047"}}, 0x1209, "Microphone (Corvala DeskPhone)"},
      {DataFlow::Render, {{"device.product.id", "0049"}, {"device.vendor.id", "04d8"}}, 0x04D8, "Speakers (Corvala DeskPhone)"},
      // Another vendor, another product, a property missing or unreadable: the server's name.
      {DataFlow::Render, {{"device.vendor.id", "046d"}, {"device.product.id", "4055"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "1209"}, {"device.product.id", "0045"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "1209"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "12x9"}, {"device.product.id", "4055"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {}, 0x1209, "USB Audio"},
  };
  for (const Case& c : cases) {
    EndpointProperties e;
    e.flow = c.flow;
    e.description = "USB Audio";
    e.properties = c.props;
    EXPECT_EQ(deskphone_endpoint_name(e, c.vendor), c.name) << ::testing::PrintToString(c.props);
  }
}

}  // namespace
