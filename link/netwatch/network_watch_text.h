#pragma once
// Network ids and the texts the network watcher's log lines are made of.
#include <cstdint>
#include <string>

namespace zelto::link {

// A network id in the layout of a Windows GUID.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// Connectivity bits of a network (NLM_CONNECTIVITY).
constexpr uint32_t NLM_CONNECTIVITY_DISCONNECTED = 0x0;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x1;
constexpr uint32_t NLM_CONNECTIVITY_IPV4_SUBNET = 0x20;
constexpr uint32_t NLM_CONNECTIVITY_IPV4_INTERNET = 0x40;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_SUBNET = 0x200;
constexpr uint32_t NLM_CONNECTIVITY_IPV6_INTERNET = 0x400;

// Kinds of a network property change (NLM_NETWORK_PROPERTY_CHANGE).
constexpr uint32_t NLM_NETWORK_PROPERTY_CHANGE_CONNECTION = 0x1;
constexpr uint32_t NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION = 0x2;
constexpr uint32_t NLM_NETWORK_PROPERTY_CHANGE_NAME = 0x4;
constexpr uint32_t NLM_NETWORK_PROPERTY_CHANGE_ICON = 0x8;
constexpr uint32_t NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE = 0x10;

// Registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal. The Windows
// conversion could fail ("{failed}"); formatting a fixed-size value here cannot.
std::string guid_to_bstr(const Guid& id);
// The names of the known connectivity bits joined by " | "; "network disconnected" for 0.
std::string connectivity_to_text(uint32_t connectivity);
// The name of a single known change kind; "" for anything else (several bits included).
std::string network_property_change_to_text(uint32_t change);

}  // namespace zelto::link
