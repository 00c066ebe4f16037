#pragma once
// The class-specific descriptors of USB Audio 1.0 inside a configuration (used while the
// configuration is walked; see usb_descriptors.h for the model they fill).
#include <cstdint>
#include <span>

#include "usb_descriptors.h"

namespace vbus {

struct AudioWalk {
  Configuration& config;
  Checks& checks;
  Interface* interface = nullptr;  // the alternate setting being walked
  Endpoint* endpoint = nullptr;    // its last endpoint
  // The audio-control header's wTotalLength and the class-specific bytes seen since it.
  uint16_t control_declared_length = 0;
  std::size_t control_length = 0;
  bool control_header_seen = false;
};

inline constexpr uint8_t kDescCsInterface = 0x24;
inline constexpr uint8_t kDescCsEndpoint = 0x25;

void parse_audio_interface_descriptor(std::span<const uint8_t> d, AudioWalk& walk);
void parse_audio_endpoint_descriptor(std::span<const uint8_t> d, AudioWalk& walk);
// Checks across descriptors, once the walk is over: entities referenced, streaming interfaces,
// formats against their endpoints.
void check_audio_function(AudioWalk& walk);

}  // namespace vbus
