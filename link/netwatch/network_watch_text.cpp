/*
 * Turns network ids, connectivity bit sets and property change kinds into the text of the
 * watcher's log lines, using fixed tables of the known values.
 */
#include "link/netwatch/network_watch_text.h"

#include <array>
#include <cstdio>

namespace zelto::link {

namespace {

struct Named {
  uint32_t value;
  const char* text;
};

// Zero has no bit to test, so disconnected is absent here and is handled before the table is
// walked.
constexpr std::array<Named, 5> kConnectivityNames{{
    {NLM_CONNECTIVITY_IPV6_NOTRAFFIC, "network no traffic"},
    {NLM_CONNECTIVITY_IPV4_SUBNET, "IPv4 local connectivity"},
    {NLM_CONNECTIVITY_IPV4_INTERNET, "IPv4 internet connectivity"},
    {NLM_CONNECTIVITY_IPV6_SUBNET, "IPv6 local connectivity"},
    {NLM_CONNECTIVITY_IPV6_INTERNET, "IPv6 internet connectivity"},
}};

constexpr std::array<Named, 4> kPropertyChangeNames{{
    {NLM_NETWORK_PROPERTY_CHANGE_CONNECTION, "NLM_NETWORK_PROPERTY_CHANGE_CONNECTION"},
    {NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION, "NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION"},
    {NLM_NETWORK_PROPERTY_CHANGE_NAME, "NLM_NETWORK_PROPERTY_CHANGE_NAME"},
    {NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE, "NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE"},
}};

}  // namespace

std::string guid_to_bstr(const Guid& id) {
  // Sized by the pattern itself: 38 characters plus the zero, which the full format fills exactly.
  char text[sizeof("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.data1), static_cast<unsigned>(id.data2), static_cast<unsigned>(id.data3),
                id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
  return text;
}

std::string connectivity_to_text(uint32_t connectivity) {
  if (connectivity == NLM_CONNECTIVITY_DISCONNECTED) return "network disconnected";
  std::string out;
  for (const Named& n : kConnectivityNames) {
    // Unknown bits are skipped: 0x60 gives "IPv4 local connectivity | IPv4 internet connectivity",
    // and 0x2 alone gives an empty string.
    if ((connectivity & n.value) == 0) continue;
    if (!out.empty()) out += " | ";
    out += n.text;
  }
  return out;
}

std::string network_property_change_to_text(uint32_t change) {
  for (const Named& n : kPropertyChangeNames) {
    // Only exact equality matches, so 0x3, which combines two kinds, yields an empty string.
    if (change == n.value) return n.text;
  }
  return {};
}

}  // namespace zelto::link
