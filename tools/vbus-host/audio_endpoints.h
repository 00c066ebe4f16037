#pragma once
// The machine's list of audio endpoints, until a real endpoint registry takes its place:
// <root>/run/corvala/audio-endpoints, one endpoint per line, three tab-separated fields:
//
//   <flow>\t<name>\t<state>      flow "render" or "capture", state "present" or "notpresent"
//
// The simulator owns the lines of the emulated device's two endpoints and keeps every other line
// as it found it. The file is replaced whole (temporary file + rename), so a reader never sees
// half of it.
#include <string>
#include <vector>

namespace vbus {

struct AudioEndpoint {
  std::string flow;  // "render" or "capture"
  std::string name;
  bool present = false;
};

inline constexpr const char* kSpeakerEndpointName = "Speakers (Corvala DeskPhone)";
inline constexpr const char* kMicrophoneEndpointName = "Microphone (Corvala DeskPhone)";

// `root` is the machine root ("" or "/" for the real one).
std::string endpoint_list_path(std::string root);

// The device's two endpoints in the given state.
std::vector<AudioEndpoint> device_endpoints(bool present);

// Sets these endpoints (matched by flow and name) in the list, adding the ones not listed yet.
bool update_endpoint_list(const std::string& path, const std::vector<AudioEndpoint>& endpoints, std::string& error);
std::vector<AudioEndpoint> read_endpoint_list(const std::string& path);

}  // namespace vbus
