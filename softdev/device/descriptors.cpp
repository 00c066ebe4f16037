#include "softdev/device/descriptors.h"

#include <array>

#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

constexpr int kBitsPerByte = 8;
constexpr uint8_t byte_of(uint32_t v, int n) { return static_cast<uint8_t>(v >> (kBitsPerByte * n)); }
constexpr uint8_t lo(uint32_t v) { return byte_of(v, 0); }
constexpr uint8_t hi(uint32_t v) { return byte_of(v, 1); }

// Descriptor types (USB 2.0 table 9-5; audio 1.0 table A-4; HID 1.11 7.1).
constexpr uint8_t kDtDevice = 0x01;
constexpr uint8_t kDtConfiguration = 0x02;
constexpr uint8_t kDtInterface = 0x04;
constexpr uint8_t kDtEndpoint = 0x05;
constexpr uint8_t kDtHid = 0x21;
constexpr uint8_t kDtHidReport = 0x22;
constexpr uint8_t kDtCsInterface = 0x24;
constexpr uint8_t kDtCsEndpoint = 0x25;

// Class codes.
constexpr uint8_t kClassPerInterface = 0x00;
constexpr uint8_t kClassAudio = 0x01;
constexpr uint8_t kSubclassAudioControl = 0x01;
constexpr uint8_t kSubclassAudioStreaming = 0x02;
constexpr uint8_t kClassHid = 0x03;
constexpr uint8_t kSubclassNone = 0x00;
constexpr uint8_t kProtocolNone = 0x00;

// Audio class descriptor subtypes.
constexpr uint8_t kAcHeader = 0x01;
constexpr uint8_t kAcInputTerminal = 0x02;
constexpr uint8_t kAcOutputTerminal = 0x03;
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kAsFormatType = 0x02;
constexpr uint8_t kEpGeneral = 0x01;

constexpr uint16_t kBcdUsb11 = 0x0110;
constexpr uint16_t kBcdAdc10 = 0x0100;
constexpr uint16_t kBcdHid111 = 0x0101;
constexpr uint16_t kBcdDevice = 0x0141;  // also the plug-in record's device_release
constexpr uint16_t kDefaultProductId = 0x4055;
constexpr uint8_t kMaxPacketSize0 = 64;
constexpr uint8_t kNoString = 0;
constexpr uint8_t kOneConfiguration = 1;

constexpr uint8_t kInterfaceCount = 4;
constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kAttrBusPowered = 0x80;  // no remote wake-up
constexpr uint8_t kMaxPower500mA = 250;    // in 2 mA units

constexpr uint8_t kIfControl = 0;
constexpr uint8_t kIfSpeaker = 1;
constexpr uint8_t kIfMicrophone = 2;
constexpr uint8_t kIfHid = 3;
constexpr uint8_t kAltIdle = 0;
constexpr uint8_t kAltActive = 1;
constexpr uint8_t kNoEndpoint = 0;
constexpr uint8_t kOneEndpoint = 1;

// String indexes named by the descriptors. Interface 1 (the speaker stream) and the microphone
// path's terminals name the "Capture" string, interface 2 and the speaker path's terminals the
// "Playback" one: the names the device has always announced, which hosts may have remembered.
constexpr uint8_t kStrControl = 4;
constexpr uint8_t kStrCaptureName = 5;
constexpr uint8_t kStrPlaybackName = 6;
constexpr uint8_t kStrHid = 7;

// The audio control header announces 70 bytes of class-specific descriptors although the ones
// that follow take 52; hosts accept it, and the number is part of the device's known identity.
constexpr uint16_t kAcTotalLength = 70;
constexpr uint8_t kAcInCollection = 2;

// Terminals: the speaker path runs 4 -> 3, the microphone path 1 -> 2 (no feature unit).
constexpr uint8_t kTermSpeakerIn = 4;
constexpr uint8_t kTermSpeakerOut = 3;
constexpr uint8_t kTermMicrophoneIn = 1;
constexpr uint8_t kTermMicrophoneOut = 2;
constexpr uint16_t kTermUsbStreaming = 0x0101;
constexpr uint16_t kTermSpeakerphone = 0x0403;
constexpr uint8_t kMono = 1;
constexpr uint16_t kChannelCentreFront = 0x0004;

constexpr uint8_t kDelayFrames = 255;
constexpr uint16_t kFormatPcm = 0x0001;
constexpr uint8_t kFormatTypeI = 1;
constexpr uint8_t kSubframeBytes = 2;
constexpr uint8_t kBitResolution = 16;
constexpr uint8_t kOneDiscreteRate = 1;
constexpr uint32_t kDefaultRate = 48000;
constexpr uint16_t kDefaultIsochPacket = 96;  // 1 ms of 48 kHz 16-bit mono

constexpr uint8_t kEpAddrIsochOut = 0x01;
constexpr uint8_t kEpAddrIsochIn = 0x82;
constexpr uint8_t kEpAddrInterruptIn = 0x83;
constexpr uint8_t kEpAttrIsochSynchronous = 0x0D;
constexpr uint8_t kEpAttrInterrupt = 0x03;
constexpr uint8_t kIsochInterval = 1;
constexpr uint8_t kNoRefresh = 0;
constexpr uint8_t kNoSynchAddress = 0;
constexpr uint8_t kEpCsSamplingFreqControl = 0x01;
constexpr uint8_t kLockDelayUnits = 0;
constexpr uint16_t kLockDelay = 0;
constexpr uint16_t kInterruptPacket = 64;
constexpr uint8_t kInterruptIntervalMs = 10;

constexpr uint8_t kCountryNone = 0;
constexpr uint8_t kOneClassDescriptor = 1;
constexpr uint16_t kHidReportDescriptorBytes = 457;

using DeviceDescriptor = std::array<uint8_t, kDeviceDescriptorBytes>;
using ConfigDescriptor = std::array<uint8_t, kMaxConfigDescriptorBytes>;
using ConfigDescriptors = std::array<ConfigDescriptor, kConfigDescriptorCount>;

// idVendor is filled from the setting when the descriptor is served.
constexpr DeviceDescriptor kDeviceDefaults = {
    18,         // bLength
    kDtDevice,  // bDescriptorType
    lo(kBcdUsb11),
    hi(kBcdUsb11),       // bcdUSB
    kClassPerInterface,  // bDeviceClass
    kSubclassNone,       // bDeviceSubClass
    kProtocolNone,       // bDeviceProtocol
    kMaxPacketSize0,     // bMaxPacketSize0
    0,
    0,  // idVendor
    lo(kDefaultProductId),
    hi(kDefaultProductId),  // idProduct
    lo(kBcdDevice),
    hi(kBcdDevice),     // bcdDevice
    kNoString,          // iManufacturer
    kNoString,          // iProduct
    kNoString,          // iSerialNumber
    kOneConfiguration,  // bNumConfigurations
};

// Interface descriptor: bLength, type, bInterfaceNumber, bAlternateSetting, bNumEndpoints, class,
// subclass, protocol, iInterface.
constexpr ConfigDescriptor interface_desc(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                                          uint8_t subclass, uint8_t string) {
  return {9, kDtInterface, number, alternate, endpoints, cls, subclass, kProtocolNone, string};
}

// Format type I: bLength, CS_INTERFACE, subtype, bFormatType, bNrChannels, bSubFrameSize,
// bBitResolution, bSamFreqType, tSamFreq (3 bytes).
constexpr ConfigDescriptor format_type_i() {
  return {11,
          kDtCsInterface,
          kAsFormatType,
          kFormatTypeI,
          kMono,
          kSubframeBytes,
          kBitResolution,
          kOneDiscreteRate,
          byte_of(kDefaultRate, 0),
          byte_of(kDefaultRate, 1),
          byte_of(kDefaultRate, 2)};
}

// Isochronous endpoint: bLength, type, bEndpointAddress, bmAttributes, wMaxPacketSize, bInterval,
// bRefresh, bSynchAddress.
constexpr ConfigDescriptor isoch_endpoint(uint8_t address) {
  return {9,
          kDtEndpoint,
          address,
          kEpAttrIsochSynchronous,
          lo(kDefaultIsochPacket),
          hi(kDefaultIsochPacket),
          kIsochInterval,
          kNoRefresh,
          kNoSynchAddress};
}

// Class-specific isochronous endpoint: bLength, CS_ENDPOINT, subtype, bmAttributes,
// bLockDelayUnits, wLockDelay.
constexpr ConfigDescriptor cs_isoch_endpoint() {
  return {7, kDtCsEndpoint, kEpGeneral, kEpCsSamplingFreqControl, kLockDelayUnits, lo(kLockDelay), hi(kLockDelay)};
}

// Audio streaming general: bLength, CS_INTERFACE, subtype, bTerminalLink, bDelay, wFormatTag.
constexpr ConfigDescriptor as_general(uint8_t terminal) {
  return {7, kDtCsInterface, kAsGeneral, terminal, kDelayFrames, lo(kFormatPcm), hi(kFormatPcm)};
}

// Input terminal: bLength, CS_INTERFACE, subtype, bTerminalID, wTerminalType, bAssocTerminal,
// bNrChannels, wChannelConfig, iChannelNames, iTerminal.
constexpr ConfigDescriptor input_terminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t string) {
  return {12,    kDtCsInterface,          kAcInputTerminal,        id,     lo(type), hi(type), assoc,
          kMono, lo(kChannelCentreFront), hi(kChannelCentreFront), string, string};
}

// Output terminal: bLength, CS_INTERFACE, subtype, bTerminalID, wTerminalType, bAssocTerminal,
// bSourceID, iTerminal.
constexpr ConfigDescriptor output_terminal(uint8_t id, uint16_t type, uint8_t assoc, uint8_t source, uint8_t string) {
  return {9, kDtCsInterface, kAcOutputTerminal, id, lo(type), hi(type), assoc, source, string};
}

constexpr ConfigDescriptors kConfigDefaults = {{
    // Configuration: bLength, type, wTotalLength, bNumInterfaces, bConfigurationValue,
    // iConfiguration, bmAttributes, bMaxPower.
    {9, kDtConfiguration, lo(kConfigurationBytes), hi(kConfigurationBytes), kInterfaceCount, kConfigurationValue,
     kNoString, kAttrBusPowered, kMaxPower500mA},
    interface_desc(kIfControl, kAltIdle, kNoEndpoint, kClassAudio, kSubclassAudioControl, kStrControl),
    // Audio control header: bLength, CS_INTERFACE, subtype, bcdADC, wTotalLength, bInCollection,
    // baInterfaceNr(1), baInterfaceNr(2).
    {10, kDtCsInterface, kAcHeader, lo(kBcdAdc10), hi(kBcdAdc10), lo(kAcTotalLength), hi(kAcTotalLength),
     kAcInCollection, kIfSpeaker, kIfMicrophone},
    input_terminal(kTermSpeakerIn, kTermUsbStreaming, kTermMicrophoneOut, kStrPlaybackName),
    output_terminal(kTermSpeakerOut, kTermSpeakerphone, kTermMicrophoneIn, kTermSpeakerIn, kStrPlaybackName),
    input_terminal(kTermMicrophoneIn, kTermSpeakerphone, kTermSpeakerOut, kStrCaptureName),
    output_terminal(kTermMicrophoneOut, kTermUsbStreaming, kTermSpeakerIn, kTermMicrophoneIn, kStrCaptureName),
    interface_desc(kIfSpeaker, kAltIdle, kNoEndpoint, kClassAudio, kSubclassAudioStreaming, kStrCaptureName),
    interface_desc(kIfSpeaker, kAltActive, kOneEndpoint, kClassAudio, kSubclassAudioStreaming, kStrCaptureName),
    as_general(kTermSpeakerIn),
    format_type_i(),
    isoch_endpoint(kEpAddrIsochOut),
    cs_isoch_endpoint(),
    interface_desc(kIfMicrophone, kAltIdle, kNoEndpoint, kClassAudio, kSubclassAudioStreaming, kStrPlaybackName),
    interface_desc(kIfMicrophone, kAltActive, kOneEndpoint, kClassAudio, kSubclassAudioStreaming, kStrPlaybackName),
    as_general(kTermMicrophoneOut),
    format_type_i(),
    isoch_endpoint(kEpAddrIsochIn),
    cs_isoch_endpoint(),
    interface_desc(kIfHid, kAltIdle, kOneEndpoint, kClassHid, kSubclassNone, kStrHid),
    // HID: bLength, type, bcdHID, bCountryCode, bNumDescriptors, bDescriptorType,
    // wDescriptorLength.
    {9, kDtHid, lo(kBcdHid111), hi(kBcdHid111), kCountryNone, kOneClassDescriptor, kDtHidReport,
     lo(kHidReportDescriptorBytes), hi(kHidReportDescriptorBytes)},
    // Interrupt endpoint: bLength, type, bEndpointAddress, bmAttributes, wMaxPacketSize,
    // bInterval.
    {7, kDtEndpoint, kEpAddrInterruptIn, kEpAttrInterrupt, lo(kInterruptPacket), hi(kInterruptPacket),
     kInterruptIntervalMs},
}};

void put_le(uint8_t* out, uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = byte_of(value, static_cast<int>(i));
}

}  // namespace

DeviceDescriptors::DeviceDescriptors() : device_desc(kDeviceDefaults), config_descs(kConfigDefaults) {}

std::span<const uint8_t> DeviceDescriptors::device_descriptor(uint16_t vendor_id) {
  put_le(&device_desc[kDeviceOffIdVendor], vendor_id, sizeof(uint16_t));
  return device_desc;
}

uint16_t DeviceDescriptors::device_product_id() const {
  return static_cast<uint16_t>(device_desc[kDeviceOffIdProduct] |
                               (device_desc[kDeviceOffIdProduct + 1] << kBitsPerByte));
}

void DeviceDescriptors::set_device_product_id(uint16_t product_id) {
  put_le(&device_desc[kDeviceOffIdProduct], product_id, sizeof(uint16_t));
}

void DeviceDescriptors::set_stream_format(AudioStream stream, uint32_t rate_hz, uint16_t max_packet_bytes) {
  const bool speaker = stream == AudioStream::Speaker;
  ConfigDescriptor& format = config_descs[speaker ? kDescSpeakerFormat : kDescMicrophoneFormat];
  ConfigDescriptor& endpoint = config_descs[speaker ? kDescSpeakerEndpoint : kDescMicrophoneEndpoint];
  put_le(&format[kFormatOffSamFreq], rate_hz, kSamFreqBytes);
  put_le(&endpoint[kEndpointOffMaxPacket], max_packet_bytes, sizeof(uint16_t));
}

std::span<const uint8_t> DeviceDescriptors::config_descriptor(std::size_t index) const {
  const ConfigDescriptor& d = config_descs.at(index);
  return std::span<const uint8_t>(d).first(d[0]);
}

std::vector<uint8_t> DeviceDescriptors::joined_configuration() const {
  std::vector<uint8_t> out;
  out.reserve(kConfigurationBytes);
  for (std::size_t i = 0; i < kConfigDescriptorCount; ++i) {
    const auto d = config_descriptor(i);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

}  // namespace zelto::softdev
