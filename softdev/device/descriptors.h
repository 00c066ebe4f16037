#pragma once
// The descriptor set of the emulated device: a full-speed USB 1.1 composite speakerphone with one
// configuration of four interfaces (audio control, speaker stream, microphone stream, HID).
//
// The device descriptor and the 22 descriptors of the configuration belong to the soft device. The
// standard-request handler patches idProduct, the two sampling frequencies and the two
// isochronous packet sizes in place; a patch stays for the rest of the run and is shared by every
// session (the host caches what it was told). Everything here runs on the link thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelto::softdev {

inline constexpr std::size_t kDeviceDescriptorBytes = 18;
inline constexpr std::size_t kConfigDescriptorCount = 22;
// The joined configuration, as its wTotalLength announces it.
inline constexpr std::size_t kConfigurationBytes = 199;
// The configuration descriptor alone: the short form a host reads first.
inline constexpr std::size_t kConfigurationHeadBytes = 9;
// The longest descriptor of the configuration (the input terminals).
inline constexpr std::size_t kMaxConfigDescriptorBytes = 12;

// Positions in the joined configuration of the descriptors that are patched or that tests look at.
enum ConfigDescriptorIndex : std::size_t {
  kDescConfiguration = 0,
  kDescAudioControlHeader = 2,
  kDescSpeakerFormat = 10,
  kDescSpeakerEndpoint = 11,
  kDescMicrophoneFormat = 16,
  kDescMicrophoneEndpoint = 17,
};

// Byte offsets inside single descriptors.
inline constexpr std::size_t kDeviceOffIdVendor = 8;
inline constexpr std::size_t kDeviceOffIdProduct = 10;
inline constexpr std::size_t kConfigOffTotalLength = 2;
inline constexpr std::size_t kAcHeaderOffTotalLength = 5;
inline constexpr std::size_t kFormatOffSamFreq = 8;  // tSamFreq, 3 bytes
inline constexpr std::size_t kSamFreqBytes = 3;
inline constexpr std::size_t kEndpointOffMaxPacket = 4;

// The two audio streams whose format the standard-request handler sets.
enum class AudioStream { Speaker, Microphone };

// The descriptor set as patched so far; a new one holds the defaults. Only the link thread uses
// it, so it has no lock.
class DeviceDescriptors {
 public:
  DeviceDescriptors();

  // The device descriptor with `vendor_id` as its idVendor: the setting USB_VENDOR_ID, as in the
  // plug-in record (read after start-up, so it cannot sit in the stored defaults).
  std::span<const uint8_t> device_descriptor(uint16_t vendor_id);
  uint16_t device_product_id() const;
  void set_device_product_id(uint16_t product_id);

  // Sets a stream's one sampling frequency and its isochronous endpoint's wMaxPacketSize.
  void set_stream_format(AudioStream stream, uint32_t rate_hz, uint16_t max_packet_bytes);

  // Descriptor `index` (0..21) of the configuration, as stored (bLength bytes).
  std::span<const uint8_t> config_descriptor(std::size_t index) const;
  // The full configuration: the 22 descriptors one after another, each as long as its bLength says.
  std::vector<uint8_t> joined_configuration() const;

 private:
  std::array<uint8_t, kDeviceDescriptorBytes> device_desc;
  std::array<std::array<uint8_t, kMaxConfigDescriptorBytes>, kConfigDescriptorCount> config_descs;
};

}  // namespace zelto::softdev
