#pragma once
// The descriptors a host reads while it enumerates the device, decoded from USB 2.0 chapter 9
// (device, configuration, interface, endpoint, string), USB Audio Class 1.0 (class-specific
// audio-control and audio-streaming descriptors) and HID 1.11 (HID descriptor). Every rule a
// descriptor breaks is added to `Checks` and parsing goes on where it can; the decoded fields are
// also kept in print order for the lsusb-like listing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vbus {

// Failed checks, in the order they were found, and deviations that a real host lets pass.
struct Checks {
  std::vector<std::string> failed;
  std::vector<std::string> warned;
  void fail(std::string reason) { failed.push_back(std::move(reason)); }
  void warn(std::string reason) { warned.push_back(std::move(reason)); }
};

// One descriptor as lsusb prints it: a title at an indentation depth and its fields.
struct PrintedField {
  std::string name;
  std::string value;
  uint8_t string_index = 0;  // non-zero: the value names this string descriptor
};
struct PrintedDescriptor {
  int depth = 0;
  std::string title;
  std::vector<PrintedField> fields;
};

struct DeviceDescriptor {
  uint16_t bcd_usb = 0;
  uint8_t device_class = 0;
  uint8_t device_subclass = 0;
  uint8_t device_protocol = 0;
  uint8_t max_packet_size0 = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t bcd_device = 0;
  uint8_t manufacturer = 0;  // string indices
  uint8_t product = 0;
  uint8_t serial_number = 0;
  uint8_t num_configurations = 0;
};

struct Endpoint {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t max_packet_size = 0;
  uint8_t interval = 0;
  bool audio_general = false;  // a class-specific audio endpoint descriptor follows it
};

struct AudioFormat {
  uint16_t format_tag = 0;
  uint8_t format_type = 0;
  uint8_t channels = 0;
  uint8_t subframe_size = 0;
  uint8_t bit_resolution = 0;
  std::vector<uint32_t> rates;  // discrete rates, or the lower and upper bound of a range
  bool continuous = false;
};

// One alternate setting of an interface.
struct Interface {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t num_endpoints = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  uint8_t string = 0;
  std::vector<Endpoint> endpoints;
  std::optional<uint8_t> terminal_link;  // audio streaming: the terminal its data goes through
  std::optional<AudioFormat> format;
  std::optional<uint16_t> hid_report_length;  // HID: the report descriptor's length
};

// An audio-control entity: a terminal or a unit.
struct AudioEntity {
  uint8_t id = 0;
  uint8_t subtype = 0;
  uint16_t terminal_type = 0;    // terminals only
  std::vector<uint8_t> sources;  // entities feeding it
};

struct Configuration {
  uint16_t total_length = 0;
  uint8_t num_interfaces = 0;
  uint8_t value = 0;
  uint8_t string = 0;
  uint8_t attributes = 0;
  uint8_t max_power = 0;
  std::vector<Interface> interfaces;  // every alternate setting, in descriptor order
  std::vector<AudioEntity> audio_entities;
  std::vector<uint8_t> streaming_interfaces;  // named by the audio-control header
  std::vector<uint8_t> strings;               // string indices the descriptors name, first appearance first
  std::vector<PrintedDescriptor> printed;
};

// A streaming direction of the audio function: the alternate setting that carries the data.
struct AudioStream {
  uint8_t interface = 0;
  uint8_t alternate = 0;
  Endpoint endpoint;
  AudioFormat format;
};

inline constexpr uint8_t kDescDevice = 1;
inline constexpr uint8_t kDescConfiguration = 2;
inline constexpr uint8_t kDescString = 3;
inline constexpr uint8_t kDescInterface = 4;
inline constexpr uint8_t kDescEndpoint = 5;
inline constexpr uint8_t kDescHid = 0x21;
inline constexpr uint8_t kDescHidReport = 0x22;
inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::size_t kConfigurationHeaderSize = 9;
inline constexpr uint8_t kClassAudio = 1;
inline constexpr uint8_t kClassHid = 3;
inline constexpr uint8_t kSubclassAudioControl = 1;
inline constexpr uint8_t kSubclassAudioStreaming = 2;
inline constexpr uint8_t kEndpointDirIn = 0x80;

std::optional<DeviceDescriptor> parse_device_descriptor(std::span<const uint8_t> bytes, Checks& checks);
PrintedDescriptor describe(const DeviceDescriptor& d);

// wTotalLength of a configuration descriptor's first 9 bytes; nullopt when they are no such header.
std::optional<uint16_t> configuration_total_length(std::span<const uint8_t> header, Checks& checks);
// The whole configuration: walks the descriptors by bLength and checks their chain and contents.
std::optional<Configuration> parse_configuration(std::span<const uint8_t> bytes, Checks& checks);

// The speaker stream is the one the host sends (isochronous OUT), the microphone the one it receives.
std::optional<AudioStream> find_stream(const Configuration& c, bool host_to_device);
const Interface* find_hid_interface(const Configuration& c);

// A string descriptor's text (UTF-16LE to UTF-8); string 0 gives its language ids instead.
std::optional<std::string> parse_string_descriptor(std::span<const uint8_t> bytes, Checks& checks);
std::vector<uint16_t> parse_language_ids(std::span<const uint8_t> bytes, Checks& checks);

}  // namespace vbus
