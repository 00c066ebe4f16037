/*
 * Decides an audio endpoint's name from its sound-server properties. The vendor and product ids
 * are parsed as hexadecimal, and a device that matches the configured vendor and a listed product
 * id gets the fixed speaker or microphone name, chosen by its flow direction.
 * install_deskphone_endpoint_names registers that decision with the audio layer.
 */
#include "common/deskphone_identity.h"

#include <charconv>
#include <string>
#include <string_view>

namespace zelto::common {

namespace {

constexpr const char* kVendorIdProperty = "device.vendor.id";
constexpr const char* kProductIdProperty = "device.product.id";
constexpr int kHex = 16;
// PipeWire writes the ids as C literals ("0x1209"), PulseAudio as bare hex digits ("1209").
constexpr std::string_view kHexPrefixes[] = {"0x", "0X"};

bool hex_id(std::string_view text, uint32_t* out) {
  for (std::string_view prefix : kHexPrefixes) {
    // Only one prefix is removed, because std::from_chars in base 16 does not accept "0x" itself.
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out, kHex);
  // Rejects trailing characters and out-of-range values: "1209" gives 0x1209, while "12g9" gives
  // false.
  return ec == std::errc() && p == end;
}

}  // namespace

std::string deskphone_endpoint_name(const platform::audio::EndpointProperties& endpoint, uint32_t usb_vendor_id) {
  uint32_t vendor = 0, product = 0;
  bool have_vendor = false, have_product = false;
  for (const auto& [key, value] : endpoint.properties) {
    // A later property with the same key overrides an earlier one, and a failed parse clears its
    // flag.
    if (key == kVendorIdProperty) have_vendor = hex_id(value, &vendor);
    if (key == kProductIdProperty) have_product = hex_id(value, &product);
  }
  bool phone = have_vendor && have_product && vendor == usb_vendor_id;
  if (phone) {
    phone = false;
    for (uint16_t id : kDeskPhoneProductIds) phone = phone || product == id;
  }
  if (!phone) return endpoint.description;
  return endpoint.flow == platform::audio::DataFlow::Capture ? kDeskPhoneMicrophoneName : kDeskPhoneSpeakersName;
}

void install_deskphone_endpoint_names(uint32_t usb_vendor_id) {
  platform::audio::set_endpoint_naming_rule([usb_vendor_id](const platform::audio::EndpointProperties& e) {
    return deskphone_endpoint_name(e, usb_vendor_id);
  });
}

}  // namespace zelto::common
