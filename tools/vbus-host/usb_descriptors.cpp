/*
 * Parses a USB device descriptor and a full configuration descriptor set into structures, records
 * each broken rule through Checks, and builds PrintedDescriptor entries for a listing.
 * parse_configuration reads the configuration header, then walks the following descriptors by
 * their bLength and hands each to a ConfigurationWalk. The walk dispatches by descriptor type,
 * tracks the current interface and endpoint, and passes audio class descriptors to an AudioWalk
 * that holds those same pointers. Most failed checks do not stop parsing: a bad descriptor is
 * skipped and the walk goes on, so one pass can report many faults. find_stream and
 * find_hid_interface then search the finished Configuration.
 */
#include "usb_descriptors.h"

#include <algorithm>
#include <set>

#include "audio_descriptors.h"
#include "descriptor_bytes.h"

namespace vbus {

namespace {

// Field offsets of the standard descriptors (USB 2.0, tables 9-8, 9-10, 9-12, 9-13).
// clang-format off
enum DeviceField : std::size_t {
  // Offsets count from the descriptor's first byte, so offsets 0 and 1 are bLength and
  // bDescriptorType in every table.
  kDevBcdUsb = 2, kDevClass = 4, kDevSubclass = 5, kDevProtocol = 6, kDevMaxPacket0 = 7,
  kDevVendor = 8, kDevProduct = 10, kDevBcdDevice = 12, kDevManufacturer = 14, kDevProductString = 15,
  kDevSerial = 16, kDevNumConfigs = 17,
};
enum ConfigField : std::size_t {
  kCfgTotalLength = 2, kCfgNumInterfaces = 4, kCfgValue = 5, kCfgString = 6, kCfgAttributes = 7, kCfgMaxPower = 8,
};
enum InterfaceField : std::size_t {
  kIfNumber = 2, kIfAlternate = 3, kIfNumEndpoints = 4, kIfClass = 5, kIfSubclass = 6, kIfProtocol = 7, kIfString = 8,
};
enum EndpointField : std::size_t {
  kEpAddress = 2, kEpAttributes = 3, kEpMaxPacket = 4, kEpInterval = 6, kEpRefresh = 7, kEpSynchAddress = 8,
};
// HID 1.11, 6.2.1: bcdHID, bCountryCode, bNumDescriptors, then (bDescriptorType, wDescriptorLength).
enum HidField : std::size_t { kHidBcd = 2, kHidCountry = 4, kHidNumDescriptors = 5, kHidFirstClassDescriptor = 6 };
// clang-format on
constexpr std::size_t kHidClassDescriptorSize = 3;

constexpr std::size_t kDescriptorHeaderSize = 2;  // bLength, bDescriptorType
constexpr std::size_t kInterfaceSize = 9;
constexpr std::size_t kEndpointSize = 7;
// endpoint() accepts this 9-byte length only inside an audio-class interface.
constexpr std::size_t kAudioEndpointSize = 9;  // audio class 1.0 adds bRefresh, bSynchAddress
// The smallest HID descriptor with one class descriptor entry: 6 fixed bytes plus one 3-byte
// entry.
constexpr std::size_t kHidMinSize = 9;
constexpr uint8_t kEndpointTypeMask = 0x03;
constexpr uint8_t kEndpointNumberMask = 0x0F;
// parse_configuration fails this check when bit 7 of bmAttributes is clear.
constexpr uint8_t kConfigAttributesReserved = 0x80;  // D7 must be one
// bMaxPower counts 2 mA units, so a value of 50 prints as "100mA".
constexpr uint8_t kMaxPowerUnitMa = 2;
// Only these sizes pass the bMaxPacketSize0 check in parse_device_descriptor.
const std::set<uint8_t> kValidMaxPacket0 = {8, 16, 32, 64};

// The low two bits of bmAttributes index the four names, so any byte stays in range.
const char* endpoint_type_name(uint8_t attributes) {
  static const char* const kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return kNames[attributes & kEndpointTypeMask];
}

PrintedField field(std::string name, uint32_t value) { return {std::move(name), std::to_string(value), 0}; }
PrintedField hex_field(std::string name, uint32_t value, int digits) {
  return {std::move(name), hex(value, digits), 0};
}
// Only string_field fills the third member, with the string index; field and hex_field leave it 0.
PrintedField string_field(std::string name, uint8_t index) { return {std::move(name), std::to_string(index), index}; }

// Collects each non-zero string index once, in first-seen order. Index 0 means no string and is
// skipped.
void remember_string(Configuration& c, uint8_t index) {
  if (index != 0 && std::find(c.strings.begin(), c.strings.end(), index) == c.strings.end()) c.strings.push_back(index);
}

class ConfigurationWalk {
 public:
  // audio_ is built from the same configuration and checks, so the audio descriptors it parses
  // land in the same Configuration and report to the same Checks.
  ConfigurationWalk(Configuration& c, Checks& checks) : config_(c), checks_(checks), audio_{c, checks} {}

  // d spans exactly bLength bytes, at least the two-byte header, because parse_configuration
  // checks both before calling.
  void descriptor(std::span<const uint8_t> d) {
    const uint8_t type = d[1];
    switch (type) {
      case kDescInterface:
        interface(d);
        break;
      case kDescEndpoint:
        endpoint(d);
        break;
      case kDescHid:
        hid(d);
        break;
      case kDescCsInterface:
        class_interface(d);
        break;
      case kDescCsEndpoint:
        class_endpoint(d);
        break;
      case kDescConfiguration:
        // A second configuration header is reported and skipped. The descriptors after it are
        // still walked as part of this configuration.
        checks_.fail("a second configuration descriptor inside the configuration");
        break;
      default:
        // Unknown types are listed by type and length only, one level deeper when they follow an
        // interface.
        config_.printed.push_back(
            {depth_below_interface(), "Descriptor of type " + hex(type, 2), {field("bLength", d[0])}});
        break;
    }
  }

  // Must run once after the last descriptor. It checks the final interface's endpoint count, which
  // close_interface otherwise checks only when the next interface starts.
  void finish() {
    close_interface();
    std::set<uint8_t> numbers;
    for (const auto& i : config_.interfaces) numbers.insert(i.number);
    // Alternate settings share an interface number, so distinct numbers are counted: interface 1
    // with alternates 0 and 1 counts once against bNumInterfaces.
    if (numbers.size() != config_.num_interfaces) {
      checks_.fail("bNumInterfaces " + std::to_string(config_.num_interfaces) + " but " +
                   std::to_string(numbers.size()) + " distinct interface numbers");
    }
    check_audio_function(audio_);
  }

 private:
  // Depth 2 applies before any interface and after a malformed one; depth 3 applies inside an
  // interface, matching endpoint entries.
  int depth_below_interface() const { return audio_.interface == nullptr ? 2 : 3; }

  // An interface's endpoint count is only known once the next interface (or the end) is reached.
  void close_interface() {
    if (audio_.interface == nullptr) return;
    const Interface& i = *audio_.interface;
    // Compares with the endpoints collected since this interface began, which excludes rejected
    // endpoint descriptors.
    if (i.endpoints.size() != i.num_endpoints) {
      checks_.fail("interface " + std::to_string(i.number) + " alternate " + std::to_string(i.alternate) +
                   ": bNumEndpoints " + std::to_string(i.num_endpoints) + " but " + std::to_string(i.endpoints.size()) +
                   " endpoint descriptors follow");
    }
  }

  void interface(std::span<const uint8_t> d) {
    close_interface();
    // Clearing the endpoint makes class-specific endpoint descriptors that follow a new interface
    // fail until one of its endpoints appears.
    audio_.endpoint = nullptr;
    if (d.size() != kInterfaceSize) {
      checks_.fail("interface descriptor with bLength " + std::to_string(d.size()));
      // After a malformed interface, its endpoints and class descriptors are reported as outside
      // an interface rather than added to the previous one.
      audio_.interface = nullptr;
      return;
    }
    Interface i;
    i.number = d[kIfNumber];
    i.alternate = d[kIfAlternate];
    i.num_endpoints = d[kIfNumEndpoints];
    i.interface_class = d[kIfClass];
    i.interface_subclass = d[kIfSubclass];
    i.interface_protocol = d[kIfProtocol];
    i.string = d[kIfString];
    // A duplicate number and alternate pair is reported but still added, so both copies appear in
    // interfaces and in the listing.
    for (const auto& other : config_.interfaces) {
      if (other.number == i.number && other.alternate == i.alternate) {
        checks_.fail("interface " + std::to_string(i.number) + " alternate " + std::to_string(i.alternate) +
                     " appears twice");
      }
    }
    remember_string(config_, i.string);
    config_.interfaces.push_back(i);
    // This pointer into interfaces stays valid because parse_configuration reserved room for every
    // interface the bytes can hold before walking.
    audio_.interface = &config_.interfaces.back();
    config_.printed.push_back(
        {2,
         "Interface Descriptor:",
         {field("bLength", d[0]), field("bDescriptorType", d[1]), field("bInterfaceNumber", i.number),
          field("bAlternateSetting", i.alternate), field("bNumEndpoints", i.num_endpoints),
          field("bInterfaceClass", i.interface_class), field("bInterfaceSubClass", i.interface_subclass),
          field("bInterfaceProtocol", i.interface_protocol), string_field("iInterface", i.string)}});
  }

  void endpoint(std::span<const uint8_t> d) {
    // Endpoint descriptors before any interface, or after a malformed one, are reported and
    // dropped.
    if (audio_.interface == nullptr) {
      checks_.fail("endpoint descriptor outside an interface");
      return;
    }
    const bool audio = audio_.interface->interface_class == kClassAudio;
    // A 7-byte endpoint is accepted in any interface; 9 bytes only in an audio-class one.
    if (d.size() != kEndpointSize && !(audio && d.size() == kAudioEndpointSize)) {
      checks_.fail("endpoint descriptor with bLength " + std::to_string(d.size()));
      return;
    }
    Endpoint e;
    e.address = d[kEpAddress];
    e.attributes = d[kEpAttributes];
    e.max_packet_size = desc_le16(d, kEpMaxPacket);
    e.interval = d[kEpInterval];
    // Endpoint number 0 and transfer type 0 (control) are reported, but the endpoint is still
    // kept.
    if ((e.address & kEndpointNumberMask) == 0) checks_.fail("endpoint descriptor for endpoint 0");
    if ((e.attributes & kEndpointTypeMask) == 0) checks_.fail("endpoint " + hex(e.address, 2) + " declared as control");
    audio_.interface->endpoints.push_back(e);
    // Class-specific endpoint descriptors that follow attach to this endpoint through
    // audio_.endpoint.
    audio_.endpoint = &audio_.interface->endpoints.back();
    PrintedDescriptor p{
        3,
        "Endpoint Descriptor:",
        {field("bLength", d[0]),
         field("bDescriptorType", d[1]),
         {"bEndpointAddress",
          hex(e.address, 2) + "  EP " + std::to_string(e.address & kEndpointNumberMask) +
              ((e.address & kEndpointDirIn) ? " IN" : " OUT"),
          0},
         {"bmAttributes", std::to_string(e.attributes) + "  Transfer Type " + endpoint_type_name(e.attributes), 0},
         {"wMaxPacketSize", hex(e.max_packet_size, 4) + "  1x " + std::to_string(e.max_packet_size) + " bytes", 0},
         field("bInterval", e.interval)}};
    // Only 9-byte endpoints, which pass only inside audio interfaces, print bRefresh and
    // bSynchAddress.
    if (d.size() == kAudioEndpointSize) {
      p.fields.push_back(field("bRefresh", d[kEpRefresh]));
      p.fields.push_back(field("bSynchAddress", d[kEpSynchAddress]));
    }
    config_.printed.push_back(std::move(p));
  }

  void hid(std::span<const uint8_t> d) {
    if (audio_.interface == nullptr || audio_.interface->interface_class != kClassHid) {
      checks_.fail("HID descriptor outside a HID interface");
      return;
    }
    if (d.size() < kHidMinSize) {
      checks_.fail("HID descriptor with bLength " + std::to_string(d.size()));
      return;
    }
    const uint8_t count = d[kHidNumDescriptors];
    // Each class descriptor entry takes 3 bytes after the 6 fixed ones, so bNumDescriptors 1 needs
    // bLength 9, and 2 needs 12.
    if (d.size() != kHidFirstClassDescriptor + count * kHidClassDescriptorSize) {
      checks_.fail("HID descriptor: bLength " + std::to_string(d.size()) + " does not fit bNumDescriptors " +
                   std::to_string(count));
      return;
    }
    PrintedDescriptor p{3,
                        "HID Device Descriptor:",
                        {field("bLength", d[0]),
                         field("bDescriptorType", d[1]),
                         {"bcdHID", bcd(desc_le16(d, kHidBcd)), 0},
                         field("bCountryCode", d[kHidCountry]),
                         field("bNumDescriptors", count)}};
    for (uint8_t n = 0; n < count; ++n) {
      const std::size_t at = kHidFirstClassDescriptor + n * kHidClassDescriptorSize;
      const uint8_t type = d[at];
      const uint16_t length = desc_le16(d, at + 1);
      p.fields.push_back(hex_field("bDescriptorType", type, 2));
      p.fields.push_back(field("wDescriptorLength", length));
      // Only the first report-type entry sets hid_report_length, and a later HID descriptor in the
      // same interface does not overwrite it.
      if (type == kDescHidReport && !audio_.interface->hid_report_length) audio_.interface->hid_report_length = length;
    }
    if (!audio_.interface->hid_report_length) checks_.fail("HID descriptor names no report descriptor");
    config_.printed.push_back(std::move(p));
  }

  void class_interface(std::span<const uint8_t> d) {
    if (audio_.interface == nullptr || audio_.interface->interface_class != kClassAudio) {
      checks_.fail("class-specific interface descriptor outside an audio interface");
      return;
    }
    parse_audio_interface_descriptor(d, audio_);
  }

  void class_endpoint(std::span<const uint8_t> d) {
    // Needs a current endpoint. audio_.interface is non-null whenever audio_.endpoint is, because
    // interface() clears the endpoint and endpoint() needs an interface.
    if (audio_.endpoint == nullptr || audio_.interface->interface_class != kClassAudio) {
      checks_.fail("class-specific endpoint descriptor outside an audio endpoint");
      return;
    }
    parse_audio_endpoint_descriptor(d, audio_);
  }

  Configuration& config_;
  Checks& checks_;
  AudioWalk audio_;
};

}  // namespace

// Returns a descriptor whenever at least the standard size is present. A wrong bLength or type, a
// bad bMaxPacketSize0 or zero configurations is only reported; bytes past the standard size are
// ignored.
std::optional<DeviceDescriptor> parse_device_descriptor(std::span<const uint8_t> b, Checks& checks) {
  if (b.size() < kDeviceDescriptorSize) {
    checks.fail("device descriptor of " + std::to_string(b.size()) + " bytes");
    return std::nullopt;
  }
  if (b[0] != kDeviceDescriptorSize) checks.fail("device descriptor bLength " + std::to_string(b[0]));
  if (b[1] != kDescDevice) checks.fail("device descriptor bDescriptorType " + std::to_string(b[1]));
  DeviceDescriptor d;
  d.bcd_usb = desc_le16(b, kDevBcdUsb);
  d.device_class = b[kDevClass];
  d.device_subclass = b[kDevSubclass];
  d.device_protocol = b[kDevProtocol];
  d.max_packet_size0 = b[kDevMaxPacket0];
  d.vendor_id = desc_le16(b, kDevVendor);
  d.product_id = desc_le16(b, kDevProduct);
  d.bcd_device = desc_le16(b, kDevBcdDevice);
  d.manufacturer = b[kDevManufacturer];
  d.product = b[kDevProductString];
  d.serial_number = b[kDevSerial];
  d.num_configurations = b[kDevNumConfigs];
  if (!kValidMaxPacket0.contains(d.max_packet_size0)) {
    checks.fail("bMaxPacketSize0 " + std::to_string(d.max_packet_size0));
  }
  if (d.num_configurations == 0) checks.fail("bNumConfigurations 0");
  return d;
}

// Prints bLength and bDescriptorType from the constants rather than the bytes read, so a wrong
// bLength shows only as a failed check.
PrintedDescriptor describe(const DeviceDescriptor& d) {
  return {0,
          "Device Descriptor:",
          {field("bLength", kDeviceDescriptorSize),
           field("bDescriptorType", kDescDevice),
           {"bcdUSB", bcd(d.bcd_usb), 0},
           field("bDeviceClass", d.device_class),
           field("bDeviceSubClass", d.device_subclass),
           field("bDeviceProtocol", d.device_protocol),
           field("bMaxPacketSize0", d.max_packet_size0),
           hex_field("idVendor", d.vendor_id, 4),
           hex_field("idProduct", d.product_id, 4),
           {"bcdDevice", bcd(d.bcd_device), 0},
           string_field("iManufacturer", d.manufacturer),
           string_field("iProduct", d.product),
           string_field("iSerial", d.serial_number),
           field("bNumConfigurations", d.num_configurations)}};
}

// Needs only the header bytes. A header with the wrong length or type, or a wTotalLength below the
// header size, gives nullopt.
std::optional<uint16_t> configuration_total_length(std::span<const uint8_t> b, Checks& checks) {
  if (b.size() < kConfigurationHeaderSize) {
    checks.fail("configuration descriptor of " + std::to_string(b.size()) + " bytes");
    return std::nullopt;
  }
  if (b[0] != kConfigurationHeaderSize || b[1] != kDescConfiguration) {
    checks.fail("configuration descriptor with bLength " + std::to_string(b[0]) + " and bDescriptorType " +
                std::to_string(b[1]));
    return std::nullopt;
  }
  const uint16_t total = desc_le16(b, kCfgTotalLength);
  if (total < kConfigurationHeaderSize) {
    checks.fail("wTotalLength " + std::to_string(total) + " shorter than the configuration descriptor");
    return std::nullopt;
  }
  return total;
}

std::optional<Configuration> parse_configuration(std::span<const uint8_t> b, Checks& checks) {
  const auto total = configuration_total_length(b, checks);
  if (!total) return std::nullopt;
  Configuration c;
  c.total_length = *total;
  // These reads rely on configuration_total_length having confirmed that the whole header is
  // present.
  c.num_interfaces = b[kCfgNumInterfaces];
  c.value = b[kCfgValue];
  c.string = b[kCfgString];
  c.attributes = b[kCfgAttributes];
  c.max_power = b[kCfgMaxPower];
  remember_string(c, c.string);
  if ((c.attributes & kConfigAttributesReserved) == 0) checks.fail("bmAttributes without its reserved bit 7");
  if (c.value == 0) checks.fail("bConfigurationValue 0");
  c.printed.push_back({1,
                       "Configuration Descriptor:",
                       {field("bLength", b[0]),
                        field("bDescriptorType", b[1]),
                        hex_field("wTotalLength", c.total_length, 4),
                        field("bNumInterfaces", c.num_interfaces),
                        field("bConfigurationValue", c.value),
                        string_field("iConfiguration", c.string),
                        hex_field("bmAttributes", c.attributes, 2),
                        {"MaxPower", std::to_string(c.max_power * kMaxPowerUnitMa) + "mA", 0}}});
  // The interfaces are kept by pointer while walking: room for every descriptor the bytes can hold.
  c.interfaces.reserve(b.size() / kInterfaceSize + 1);
  ConfigurationWalk walk(c, checks);
  // Walking starts right after the header. The buffer's real size bounds the walk, which may
  // differ from wTotalLength.
  std::size_t at = kConfigurationHeaderSize;
  bool chain_ok = true;
  // Each descriptor advances at by its bLength. A cut header, a bLength under 2 or a descriptor
  // running past the buffer ends the walk, since no later boundary can be found.
  while (at < b.size()) {
    if (b.size() - at < kDescriptorHeaderSize) {
      checks.fail("a descriptor header cut at offset " + std::to_string(at));
      chain_ok = false;
      break;
    }
    const uint8_t length = b[at];
    if (length < kDescriptorHeaderSize) {
      checks.fail("bLength " + std::to_string(length) + " at offset " + std::to_string(at));
      chain_ok = false;
      break;
    }
    if (at + length > b.size()) {
      checks.fail("descriptor at offset " + std::to_string(at) + " runs past the end (bLength " +
                  std::to_string(length) + ")");
      chain_ok = false;
      break;
    }
    walk.descriptor(b.subspan(at, length));
    at += length;
  }
  // Only a complete walk is compared with wTotalLength: a 70-byte buffer whose wTotalLength is 66
  // fails here with 70 against 66.
  if (chain_ok && at != c.total_length) {
    checks.fail("descriptors walked by bLength sum to " + std::to_string(at) + ", wTotalLength is " +
                std::to_string(c.total_length));
  }
  // finish still runs after a broken chain, so the interfaces found so far are checked and
  // returned.
  walk.finish();
  return c;
}

// Returns the first isochronous endpoint (type 1) with the requested direction, from a streaming
// interface that has a parsed format. host_to_device true asks for an OUT endpoint, and interfaces
// are searched in descriptor order.
std::optional<AudioStream> find_stream(const Configuration& c, bool host_to_device) {
  for (const auto& i : c.interfaces) {
    if (i.interface_class != kClassAudio || i.interface_subclass != kSubclassAudioStreaming || !i.format) continue;
    for (const auto& e : i.endpoints) {
      const bool out = (e.address & kEndpointDirIn) == 0;
      if ((e.attributes & kEndpointTypeMask) == 1 && out == host_to_device)
        return AudioStream{i.number, i.alternate, e, *i.format};
    }
  }
  return std::nullopt;
}

// Returns a pointer into c.interfaces for the first HID-class interface in descriptor order, valid
// only while c lives and its interfaces are unchanged.
const Interface* find_hid_interface(const Configuration& c) {
  for (const auto& i : c.interfaces) {
    if (i.interface_class == kClassHid) return &i;
  }
  return nullptr;
}

}  // namespace vbus
