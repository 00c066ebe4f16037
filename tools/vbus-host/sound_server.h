#pragma once
// The emulated device's audio endpoints in the PC's sound server (PulseAudio or PipeWire's pulse
// server), as the PC's USB audio driver makes them appear when it binds a speakerphone: a sink
// "Speakers (Corvala DeskPhone)" and a source "Microphone (Corvala DeskPhone)", here a null sink
// and a null source at the formats the device's streams declare (on PipeWire, which has no null
// source, a null sink presented as a source). The sink (on PipeWire both) also carries the USB
// vendor and product id, as the server's USB devices do. They are loaded and unloaded with the
// standard `pactl` tool, run with an argument vector (no shell) against one server address.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vbus {

// The sound server to register in: `--sound-server` when given, else PULSE_SERVER of the
// environment; empty when neither names one (the endpoints then go to the plain list file).
std::string sound_server_address(const std::string& option);

// What the device's endpoints look like in the server.
struct DeviceEndpointFormat {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint32_t speaker_rate = 0;  // 0: the stream was not found; the server's default is used
  uint32_t speaker_channels = 0;
  uint32_t microphone_rate = 0;
  uint32_t microphone_channels = 0;
};

// Which server answers: PipeWire's pulse server has no null source and takes properties its own
// way, and PipeWire writes the USB ids with their "0x".
enum class ServerFlavour { pulseaudio, pipewire };

// The flavour `pactl info` names (its "Server Name" line).
ServerFlavour flavour_of(const std::string& pactl_info);

// pactl's arguments (after "pactl") that load the sink or the source.
std::vector<std::string> null_sink_arguments(const std::string& name, const DeviceEndpointFormat& format,
                                             ServerFlavour flavour = ServerFlavour::pulseaudio);
std::vector<std::string> null_source_arguments(const std::string& name, const DeviceEndpointFormat& format,
                                               ServerFlavour flavour = ServerFlavour::pulseaudio);

// Runs `pactl ARGS...` with PULSE_SERVER set to `server`; true when it exits with 0 within the
// time limit. Its standard output goes into `output`, a reason into `error` on failure.
bool run_pactl(const std::string& server, const std::vector<std::string>& args, std::string& output,
               std::string& error);

class SoundServerEndpoints {
 public:
  // `instance` keeps the names of two simulators on one server apart.
  SoundServerEndpoints(std::string server, const std::string& instance);
  ~SoundServerEndpoints();
  SoundServerEndpoints(const SoundServerEndpoints&) = delete;
  SoundServerEndpoints& operator=(const SoundServerEndpoints&) = delete;

  const std::string& server() const { return server_; }
  const std::string& sink_name() const { return sink_name_; }
  const std::string& source_name() const { return source_name_; }
  bool present() const { return sink_module_ || source_module_; }

  // Loads both endpoints (the ones already loaded are unloaded first). On failure whatever was
  // loaded is unloaded again and `error` says why.
  bool add(const DeviceEndpointFormat& format, std::string& error);
  // Unloads what was loaded; false (with the reason) when the server refused or is gone, and the
  // endpoints count as removed all the same.
  bool remove(std::string& error);

 private:
  std::optional<uint32_t> load(const std::vector<std::string>& args, std::string& error);

  std::string server_;
  std::string sink_name_;
  std::string source_name_;
  std::optional<uint32_t> sink_module_;
  std::optional<uint32_t> source_module_;
  std::optional<ServerFlavour> flavour_;
};

}  // namespace vbus
