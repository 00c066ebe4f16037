/*
 * Checks which name an audio endpoint gets. An endpoint whose device.vendor.id and
 * device.product.id properties read as the emulated phone's ids takes the phone's speaker or
 * microphone name, and any other endpoint keeps the description the sound server gave it. Each
 * case builds EndpointProperties from a flow and a property list, then compares the result with
 * the expected name.
 */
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
  // Ids are accepted as plain hex or with a 0x or 0X prefix, and the two properties may come in
  // either order. The vendor property must equal the vendor argument, so 046d checked against
  // 0x1209 falls back. Product 0045 falls back, while 4055, 0047 and 0049 are accepted in the
  // pairings shown.
  const std::vector<Case> cases = {
      {DataFlow::Render,
       {{"device.vendor.id", "1209"}, {"device.product.id", "4055"}},
       0x1209,
       "Speakers (Corvala DeskPhone)"},
      {DataFlow::Capture,
       {{"device.vendor.id", "1209"}, {"device.product.id", "0047"}},
       0x1209,
       "Microphone (Corvala DeskPhone)"},
      {DataFlow::Render,
       {{"device.product.id", "0049"}, {"device.vendor.id", "04d8"}},
       0x04D8,
       "Speakers (Corvala DeskPhone)"},
      // PipeWire's spelling of the same ids.
      {DataFlow::Render,
       {{"device.vendor.id", "0x1209"}, {"device.product.id", "0x4055"}},
       0x1209,
       "Speakers (Corvala DeskPhone)"},
      {DataFlow::Capture,
       {{"device.vendor.id", "0X04D8"}, {"device.product.id", "0x0049"}},
       0x04D8,
       "Microphone (Corvala DeskPhone)"},
      // Another vendor, another product, a property missing or unreadable: the server's name.
      {DataFlow::Render, {{"device.vendor.id", "046d"}, {"device.product.id", "4055"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "1209"}, {"device.product.id", "0045"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "1209"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "12x9"}, {"device.product.id", "4055"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {}, 0x1209, "USB Audio"},
      // A prefix alone, or one that is not the whole prefix, is no id.
      {DataFlow::Render, {{"device.vendor.id", "0x"}, {"device.product.id", "0x4055"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "0x0x1209"}, {"device.product.id", "4055"}}, 0x1209, "USB Audio"},
      {DataFlow::Render, {{"device.vendor.id", "x1209"}, {"device.product.id", "4055"}}, 0x1209, "USB Audio"},
  };
  for (const Case& c : cases) {
    EndpointProperties e;
    // For a matched device, the flow alone chooses between the speaker and microphone names:
    // Render gives speakers and Capture gives the microphone.
    e.flow = c.flow;
    // This is the fallback: every unmatched case expects exactly this description back.
    e.description = "USB Audio";
    e.properties = c.props;
    // On a failure the property list is printed, because the flow and vendor do not tell the cases
    // apart.
    EXPECT_EQ(deskphone_endpoint_name(e, c.vendor), c.name) << ::testing::PrintToString(c.props);
  }
}

}  // namespace
