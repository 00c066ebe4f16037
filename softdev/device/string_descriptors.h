#pragma once
// The string descriptors of the emulated device (UTF-16LE texts without a terminating zero).
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelto::softdev {

// String indexes the host asks for.
inline constexpr uint8_t kStrLanguageIds = 0x00;
inline constexpr uint8_t kStrProductName = 0x01;  // named by no descriptor; asked for anyway
inline constexpr uint8_t kStrSerialNumber = 0x03;
inline constexpr uint8_t kStrControlInterface = 0x04;
inline constexpr uint8_t kStrCaptureInterface = 0x05;
inline constexpr uint8_t kStrPlaybackInterface = 0x06;
inline constexpr uint8_t kStrHidInterface = 0x07;
// The UC-qualification string, asked for by the UC client's qualification check.
inline constexpr uint8_t kStrUcQualification = 0x21;

// bLength, bDescriptorType and the first UTF-16 character: the short answer some hosts ask for
// before the whole string.
inline constexpr std::size_t kStringFirstWordBytes = 4;

// The descriptor of string `index`; empty when the device has none.
std::span<const uint8_t> string_descriptor(uint8_t index);

}  // namespace zelto::softdev
