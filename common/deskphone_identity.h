#pragma once
// Who the emulated speakerphone is on the USB bus, and what the PC's sound server calls its audio
// endpoints: the endpoints of a device with the app's vendor id and one of its product ids are
// named as Windows names a USB speakerphone's endpoints, so that both programs recognise them by
// "Corvala DeskPhone" in the name.
#include <array>
#include <cstdint>

#include "platform/audio/core_audio.h"

namespace zelto::common {

// Default of the setting USB_VENDOR_ID.
inline constexpr uint32_t kDefaultUsbVendorId = 0x1209;

// Product ids of the emulated device (its idProduct).
inline constexpr uint16_t USB_PID_PLAYBACK = 0x4055;
inline constexpr uint16_t USB_PID_48K_48K = 0x0046;
inline constexpr uint16_t USB_PID_16K_16K = 0x0047;
inline constexpr uint16_t USB_PID_48K_16K = 0x0048;
inline constexpr uint16_t USB_PID_16K_48K = 0x0049;
inline constexpr std::array<uint16_t, 5> kDeskPhoneProductIds = {USB_PID_PLAYBACK, USB_PID_48K_48K, USB_PID_16K_16K,
                                                                 USB_PID_48K_16K, USB_PID_16K_48K};

inline constexpr const char* kDeskPhoneSpeakersName = "Speakers (Corvala DeskPhone)";
inline constexpr const char* kDeskPhoneMicrophoneName = "Microphone (Corvala DeskPhone)";

// The friendly name of an endpoint: the phone's names for an endpoint of the emulated device
// (the server's "device.vendor.id" and "device.product.id", four hexadecimal digits), else the
// server's description.
std::string deskphone_endpoint_name(const platform::audio::EndpointProperties& endpoint, uint32_t usb_vendor_id);

// Installs that rule in the audio layer.
void install_deskphone_endpoint_names(uint32_t usb_vendor_id);

}  // namespace zelto::common
