/*
 * Checks the text forms used when network changes are reported. Connectivity bits are named in a
 * fixed order joined by " | ", and unnamed bits are dropped. A property change is named only when
 * it equals one known value exactly. A Guid is printed in braces as upper-case hex groups of
 * 8-4-4-4-12 digits.
 */
#include "link/netwatch/network_watch_text.h"

#include <gtest/gtest.h>

using namespace zelto::link;

namespace {

TEST(NetworkWatchText, ConnectivityNamesTheKnownBitsInOrder) {
  struct Case {
    uint32_t bits;
    const char* text;
  };
  // The bit for each name follows from the rows. 0x41 gives the names for 0x1 and 0x40, and 0x402
  // gives only the name for 0x400. So 0x661 = 0x1|0x20|0x40|0x200|0x400 yields all five names,
  // with the lowest bit first.
  const Case cases[] = {
      {0x0, "network disconnected"},
      {0x41, "network no traffic | IPv4 internet connectivity"},
      {0x20, "IPv4 local connectivity"},
      {0x661,
       "network no traffic | IPv4 local connectivity | IPv4 internet connectivity | IPv6 local connectivity | "
       "IPv6 internet connectivity"},
      {0x2, ""},                              // a bit without a name
      {0x402, "IPv6 internet connectivity"},  // unnamed bits are left out
  };
  for (const Case& c : cases) EXPECT_EQ(connectivity_to_text(c.bits), c.text) << std::hex << c.bits;
}

TEST(NetworkWatchText, PropertyChangeIsNamedOnlyAsAWhole) {
  struct Case {
    uint32_t change;
    const char* text;
  };
  // 3 is 1|2, two known values together, yet it gives an empty string. So combinations are never
  // split into parts.
  const Case cases[] = {
      {1, "NLM_NETWORK_PROPERTY_CHANGE_CONNECTION"},
      {2, "NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION"},
      {4, "NLM_NETWORK_PROPERTY_CHANGE_NAME"},
      {16, "NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE"},
      {8, ""},
      {3, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(network_property_change_to_text(c.change), c.text) << c.change;
}

TEST(NetworkWatchText, GuidInRegistryFormUpperCase) {
  const Guid id{0xDCB00004u, 0x570Fu, 0x4A9Bu, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
  EXPECT_EQ(guid_to_bstr(id), "{DCB00004-570F-4A9B-8D69-199FDBA5723B}");
  // Each field is padded with zeros to its width: 0xa becomes "0000000A", and the empty byte array
  // prints as zeros.
  EXPECT_EQ(guid_to_bstr(Guid{0xa, 0xb, 0xc, {}}), "{0000000A-000B-000C-0000-000000000000}");
}

}  // namespace
