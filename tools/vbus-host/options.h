#pragma once
// Command line of vbus-host (see README.md).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_streams.h"
#include "uc_script.h"

namespace vbus {

// Ports of the bus: 0 to 127, one status byte each.
inline constexpr std::size_t kPortCount = 128;
inline constexpr unsigned kFirstUsablePort = 1;
inline constexpr unsigned kLastPort = 127;

struct Options {
  std::string root;  // machine root; nodes live in <root>/run/corvala/devices
  std::string instance = "vbus0";
  std::string interface_class = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
  std::vector<std::string> hardware_ids = {"root\\usbipenum"};
  std::set<unsigned> taken;                  // ports marked taken from the start
  std::optional<std::size_t> status_length;  // answer this many status bytes instead of 128
  bool fail_plugin = false;
  std::string events_path;             // JSON lines; empty: no event log
  bool enumerate = true;               // enumerate a plugged device
  std::string sound_server;            // where the device's endpoints appear; empty: PULSE_SERVER, else the list file
  std::string lsusb_path;              // the lsusb-like listing after an enumeration; "-" stdout
  uint64_t reply_timeout_ms = 2000;    // per control request
  uint64_t connect_debounce_ms = 100;  // USB 2.0 TATTDB: plug-in to the first request

  // The UC client (after the enumeration).
  bool uc_client = false;
  uint64_t heartbeat_ms = 1000;     // 0: no heartbeats
  unsigned interrupt_requests = 2;  // interrupt IN requests kept outstanding
  bool call_audio = false;          // open the audio streams while a call is in progress
  std::string uc_script_path;
  std::vector<ScriptStep> script;   // loaded from uc_script_path by load_option_files
  std::vector<std::string> signin;  // SIP URI, user, password: sent on a sign-in request
  std::string play_path;            // WAV file of the speaker stream
  AudioOptions audio;               // its samples are loaded by load_option_files
};

// Reads the files the options name (script, WAV file to play). false with a message.
bool load_option_files(Options& options, std::string& error);

// Parses argv into `out`. Returns false with a message in `error`; `help` is set for --help.
bool parse_options(int argc, char** argv, Options& out, std::string& error, bool& help);
const char* usage_text();

}  // namespace vbus
