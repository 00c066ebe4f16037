/*
 * Decodes the USB Audio 1.0 class-specific descriptors met while a configuration is walked, and
 * checks them once the walk ends. parse_audio_interface_descriptor routes each class-specific
 * interface descriptor by the current interface's subclass to the audio-control or audio-streaming
 * decoder. parse_audio_endpoint_descriptor marks the current endpoint as having its class-specific
 * part. Both append a printed form to the configuration and fill its model: entities with their
 * ids and sources, the header's streaming-interface collection, and each streaming alternate's
 * terminal link and format. check_audio_function then relates these: ids against sources, the
 * collection against the interfaces, and each format against its isochronous endpoint.
 */
#include "audio_descriptors.h"

#include <algorithm>
#include <set>

#include "descriptor_bytes.h"

namespace vbus {

namespace {

// Class-specific descriptor subtypes (USB Audio 1.0, A.5 and A.6) and their field offsets
// (4.3.2, 4.5.2, 4.6.1.2; Format Type I from the audio data formats document, 2.2.5).
// clang-format off
enum ControlSubtype : uint8_t {
  kAcHeader = 1, kAcInputTerminal = 2, kAcOutputTerminal = 3, kAcMixerUnit = 4, kAcSelectorUnit = 5,
  kAcFeatureUnit = 6, kAcProcessingUnit = 7, kAcExtensionUnit = 8,
};
enum StreamingSubtype : uint8_t { kAsGeneral = 1, kAsFormatType = 2, kAsFormatSpecific = 3 };
constexpr uint8_t kEpGeneral = 1;

// Offsets shared by the class-specific descriptors here: byte 2 is the subtype, and in
// audio-control descriptors byte 3 is the terminal or unit id.
constexpr std::size_t kSubtype = 2;
constexpr std::size_t kEntityId = 3;
enum HeaderField : std::size_t { kHdrBcdAdc = 3, kHdrTotalLength = 5, kHdrInCollection = 7, kHdrInterfaces = 8 };
enum InputTerminalField : std::size_t {
  kItType = 4, kItAssoc = 6, kItChannels = 7, kItChannelConfig = 8, kItChannelNames = 10, kItString = 11,
};
constexpr std::size_t kInputTerminalSize = 12;
enum OutputTerminalField : std::size_t { kOtType = 4, kOtAssoc = 6, kOtSource = 7, kOtString = 8 };
constexpr std::size_t kOutputTerminalSize = 9;
enum FeatureUnitField : std::size_t { kFuSource = 4, kFuControlSize = 5, kFuControls = 6 };
constexpr std::size_t kFeatureUnitMinSize = 7;
enum MixerSelectorField : std::size_t { kUnitPins = 4, kUnitSources = 5 };
constexpr std::size_t kUnitMinSize = 6;
enum GeneralField : std::size_t { kGenTerminalLink = 3, kGenDelay = 4, kGenFormatTag = 5 };
constexpr std::size_t kGeneralSize = 7;
enum FormatField : std::size_t {
  kFmtType = 3, kFmtChannels = 4, kFmtSubframe = 5, kFmtBits = 6, kFmtFreqType = 7, kFmtFreqs = 8,
};
constexpr std::size_t kFrequencySize = 3;
constexpr std::size_t kContinuousFrequencies = 2;  // bSamFreqType 0: lower and upper bound
constexpr uint8_t kFormatTypeI = 1;
enum EndpointGeneralField : std::size_t { kEgAttributes = 3, kEgLockDelayUnits = 4, kEgLockDelay = 5 };
constexpr std::size_t kEndpointGeneralSize = 7;
constexpr std::size_t kHeaderMinSize = 8;
// clang-format on

constexpr uint16_t kTerminalUsbStreaming = 0x0101;
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint32_t kFramesPerSecond = 1000;  // full speed: one isochronous packet per 1 ms frame

const char* control_subtype_name(uint8_t s) {
  switch (s) {
    case kAcHeader:
      return "HEADER";
    case kAcInputTerminal:
      return "INPUT_TERMINAL";
    case kAcOutputTerminal:
      return "OUTPUT_TERMINAL";
    case kAcMixerUnit:
      return "MIXER_UNIT";
    case kAcSelectorUnit:
      return "SELECTOR_UNIT";
    case kAcFeatureUnit:
      return "FEATURE_UNIT";
    case kAcProcessingUnit:
      return "PROCESSING_UNIT";
    case kAcExtensionUnit:
      return "EXTENSION_UNIT";
    default:
      return "unknown";
  }
}

// The third value is the string-descriptor index the field refers to. Plain numeric fields pass
// zero, while string fields pass their index and also show it as their number.
PrintedField field(std::string name, uint32_t value) { return {std::move(name), std::to_string(value), 0}; }
PrintedField string_field(std::string name, uint8_t index) { return {std::move(name), std::to_string(index), index}; }

// Collects the string indexes the configuration refers to, once each, in first-seen order. Index 0
// means no string and is skipped.
void remember_string(Configuration& c, uint8_t index) {
  if (index != 0 && std::find(c.strings.begin(), c.strings.end(), index) == c.strings.end()) c.strings.push_back(index);
}

// Records a failure naming the descriptor and its actual length, and returns true so the caller
// drops the descriptor. A descriptor at least `size` bytes long passes silently.
bool too_short(std::span<const uint8_t> d, std::size_t size, const char* what, Checks& checks) {
  if (d.size() >= size) return false;
  checks.fail(std::string(what) + " with bLength " + std::to_string(d.size()));
  return true;
}

// Decodes one audio-control descriptor. Every one, even a short or unknown one, is first added to
// control_length, which check_audio_function compares with the header's wTotalLength. Terminals
// and units that pass their checks become entities; a header, or a descriptor dropped by a check,
// does not.
void control_descriptor(std::span<const uint8_t> d, AudioWalk& w) {
  const uint8_t subtype = d[kSubtype];
  w.control_length += d.size();
  PrintedDescriptor p{
      3,
      "AudioControl Interface Descriptor:",
      {field("bLength", d[0]),
       field("bDescriptorType", d[1]),
       {"bDescriptorSubtype", std::to_string(subtype) + " (" + control_subtype_name(subtype) + ")", 0}}};
  AudioEntity e;
  e.subtype = subtype;
  switch (subtype) {
    case kAcHeader: {
      if (too_short(d, kHeaderMinSize, "audio-control header", w.checks)) return;
      // A second header is still decoded: it overwrites the declared total and appends its
      // interfaces to the same collection.
      if (w.control_header_seen) w.checks.fail("a second audio-control header");
      w.control_header_seen = true;
      w.control_declared_length = desc_le16(d, kHdrTotalLength);
      const uint8_t count = d[kHdrInCollection];
      // The header carries one interface number per collection member after its fixed eight bytes,
      // so bInCollection 2 needs bLength 10. On a mismatch the header is neither printed nor its
      // collection recorded, though the declared total is already kept.
      if (d.size() != kHeaderMinSize + count) {
        w.checks.fail("audio-control header: bLength " + std::to_string(d.size()) + " does not fit bInCollection " +
                      std::to_string(count));
        return;
      }
      p.fields.push_back({"bcdADC", bcd(desc_le16(d, kHdrBcdAdc)), 0});
      p.fields.push_back({"wTotalLength", hex(w.control_declared_length, 4), 0});
      p.fields.push_back(field("bInCollection", count));
      for (uint8_t n = 0; n < count; ++n) {
        w.config.streaming_interfaces.push_back(d[kHdrInterfaces + n]);
        p.fields.push_back(field("baInterfaceNr(" + std::to_string(n) + ")", d[kHdrInterfaces + n]));
      }
      w.config.printed.push_back(std::move(p));
      return;
    }
    case kAcInputTerminal:
      if (too_short(d, kInputTerminalSize, "input terminal", w.checks)) return;
      e.id = d[kEntityId];
      e.terminal_type = desc_le16(d, kItType);
      p.fields.insert(p.fields.end(), {field("bTerminalID", e.id),
                                       {"wTerminalType", hex(e.terminal_type, 4), 0},
                                       field("bAssocTerminal", d[kItAssoc]),
                                       field("bNrChannels", d[kItChannels]),
                                       {"wChannelConfig", hex(desc_le16(d, kItChannelConfig), 4), 0},
                                       string_field("iChannelNames", d[kItChannelNames]),
                                       string_field("iTerminal", d[kItString])});
      remember_string(w.config, d[kItChannelNames]);
      remember_string(w.config, d[kItString]);
      break;
    case kAcOutputTerminal:
      if (too_short(d, kOutputTerminalSize, "output terminal", w.checks)) return;
      e.id = d[kEntityId];
      e.terminal_type = desc_le16(d, kOtType);
      e.sources = {d[kOtSource]};
      p.fields.insert(p.fields.end(), {field("bTerminalID", e.id),
                                       {"wTerminalType", hex(e.terminal_type, 4), 0},
                                       field("bAssocTerminal", d[kOtAssoc]),
                                       field("bSourceID", d[kOtSource]),
                                       string_field("iTerminal", d[kOtString])});
      remember_string(w.config, d[kOtString]);
      break;
    case kAcFeatureUnit: {
      if (too_short(d, kFeatureUnitMinSize, "feature unit", w.checks)) return;
      e.id = d[kEntityId];
      e.sources = {d[kFuSource]};
      const uint8_t control_size = d[kFuControlSize];
      // bmaControls for the master channel and each logical channel, then iFeature.
      if (control_size == 0 || (d.size() - kFuControls - 1) % control_size != 0) {
        w.checks.fail("feature unit " + std::to_string(e.id) + ": bLength " + std::to_string(d.size()) +
                      " does not fit bControlSize " + std::to_string(control_size));
      }
      p.fields.insert(p.fields.end(),
                      {field("bUnitID", e.id), field("bSourceID", d[kFuSource]), field("bControlSize", control_size)});
      // Each control is read little-endian from control_size bytes. The loop stops short of the
      // last byte, which is iFeature, and a leftover that does not fill a whole control is not
      // printed.
      for (std::size_t at = kFuControls, ch = 0; control_size != 0 && at + control_size < d.size();
           at += control_size, ++ch) {
        uint32_t controls = 0;
        for (std::size_t k = 0; k < control_size; ++k)
          controls |= static_cast<uint32_t>(d[at + k]) << (kBitsPerByte * k);
        p.fields.push_back({"bmaControls(" + std::to_string(ch) + ")", hex(controls, 2), 0});
      }
      p.fields.push_back(string_field("iFeature", d.back()));
      remember_string(w.config, d.back());
      break;
    }
    case kAcMixerUnit:
    case kAcSelectorUnit: {
      if (too_short(d, kUnitMinSize, control_subtype_name(subtype), w.checks)) return;
      e.id = d[kEntityId];
      const uint8_t pins = d[kUnitPins];
      // Source ids start at byte 5, one per input pin, so with bNrInPins 3 the descriptor needs at
      // least 8 bytes.
      if (kUnitSources + pins > d.size()) {
        w.checks.fail(std::string(control_subtype_name(subtype)) + " " + std::to_string(e.id) +
                      ": bNrInPins past bLength");
        return;
      }
      // check_audio_function later resolves these source ids against the known entity ids.
      e.sources.assign(d.begin() + kUnitSources, d.begin() + kUnitSources + pins);
      p.fields.insert(p.fields.end(), {field("bUnitID", e.id), field("bNrInPins", pins)});
      break;
    }
    // Processing and extension units register only their id. Their inputs are not recorded, so
    // none of their sources is checked.
    case kAcProcessingUnit:
    case kAcExtensionUnit:
      if (too_short(d, kUnitMinSize, control_subtype_name(subtype), w.checks)) return;
      e.id = d[kEntityId];
      p.fields.push_back(field("bUnitID", e.id));
      break;
    // An unknown subtype is still printed, but it yields no entity.
    default:
      w.checks.fail("audio-control descriptor of unknown subtype " + std::to_string(subtype));
      w.config.printed.push_back(std::move(p));
      return;
  }
  // Entities are appended in descriptor order, and find_entity returns the first one with a given
  // id.
  w.config.audio_entities.push_back(e);
  w.config.printed.push_back(std::move(p));
}

// Decodes one audio-streaming descriptor into the alternate setting being walked. AS_GENERAL and
// FORMAT_TYPE each create the interface's format on demand, so either may come first and both fill
// the same record.
void streaming_descriptor(std::span<const uint8_t> d, AudioWalk& w) {
  const uint8_t subtype = d[kSubtype];
  Interface& i = *w.interface;
  PrintedDescriptor p{
      3, "AudioStreaming Interface Descriptor:", {field("bLength", d[0]), field("bDescriptorType", d[1])}};
  if (subtype == kAsGeneral) {
    if (too_short(d, kGeneralSize, "audio-streaming general descriptor", w.checks)) return;
    i.terminal_link = d[kGenTerminalLink];
    if (!i.format) i.format = AudioFormat{};
    i.format->format_tag = desc_le16(d, kGenFormatTag);
    p.fields.insert(p.fields.end(), {{"bDescriptorSubtype", "1 (AS_GENERAL)", 0},
                                     field("bTerminalLink", d[kGenTerminalLink]),
                                     field("bDelay", d[kGenDelay]),
                                     {"wFormatTag", hex(i.format->format_tag, 4), 0}});
  } else if (subtype == kAsFormatType) {
    // Eight bytes are the minimum that reaches bSamFreqType. The frequency list itself is checked
    // against bLength further down.
    if (too_short(d, kFmtFreqs, "format type descriptor", w.checks)) return;
    if (!i.format) i.format = AudioFormat{};
    AudioFormat& f = *i.format;
    f.format_type = d[kFmtType];
    p.fields.push_back({"bDescriptorSubtype", "2 (FORMAT_TYPE)", 0});
    p.fields.push_back(field("bFormatType", f.format_type));
    if (f.format_type != kFormatTypeI) {
      w.checks.fail("interface " + std::to_string(i.number) + ": format type " + std::to_string(f.format_type) +
                    ", not type I");
      w.config.printed.push_back(std::move(p));
      return;
    }
    f.channels = d[kFmtChannels];
    f.subframe_size = d[kFmtSubframe];
    f.bit_resolution = d[kFmtBits];
    const uint8_t freq_type = d[kFmtFreqType];
    f.continuous = freq_type == 0;
    // bSamFreqType 0 means a continuous range given by two frequencies; any other value counts the
    // discrete ones. Each frequency takes three bytes, so bSamFreqType 2 needs bLength 14.
    const std::size_t count = f.continuous ? kContinuousFrequencies : freq_type;
    p.fields.insert(p.fields.end(), {field("bNrChannels", f.channels), field("bSubframeSize", f.subframe_size),
                                     field("bBitResolution", f.bit_resolution), field("bSamFreqType", freq_type)});
    if (d.size() != kFmtFreqs + count * kFrequencySize) {
      w.checks.fail("interface " + std::to_string(i.number) + ": format type I bLength " + std::to_string(d.size()) +
                    " does not fit bSamFreqType " + std::to_string(freq_type));
    }
    // A length mismatch is only recorded. Frequencies are still read as far as whole three-byte
    // values fit inside the descriptor.
    for (std::size_t n = 0; n < count && kFmtFreqs + (n + 1) * kFrequencySize <= d.size(); ++n) {
      f.rates.push_back(desc_le24(d, kFmtFreqs + n * kFrequencySize));
      p.fields.push_back(
          field((f.continuous ? (n == 0 ? "tLowerSamFreq" : "tUpperSamFreq") : "tSamFreq[" + std::to_string(n) + "]"),
                f.rates.back()));
    }
    // The sample must fit its subframe: bBitResolution 24 in a 2-byte subframe fails, while 16
    // passes.
    if (f.bit_resolution > f.subframe_size * kBitsPerByte) {
      w.checks.fail("interface " + std::to_string(i.number) + ": bBitResolution " + std::to_string(f.bit_resolution) +
                    " does not fit bSubframeSize " + std::to_string(f.subframe_size));
    }
  } else if (subtype == kAsFormatSpecific) {
    p.fields.push_back({"bDescriptorSubtype", "3 (FORMAT_SPECIFIC)", 0});
  } else {
    w.checks.fail("audio-streaming descriptor of unknown subtype " + std::to_string(subtype));
  }
  w.config.printed.push_back(std::move(p));
}

// Searches linearly by id and returns null when nothing matches; check_stream reports a null
// result as a bad terminal link.
const AudioEntity* find_entity(const Configuration& c, uint8_t id) {
  for (const auto& e : c.audio_entities) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void check_stream(const Interface& i, AudioWalk& w) {
  const std::string where =
      "interface " + std::to_string(i.number) + " alternate " + std::to_string(i.alternate) + ": ";
  if (!i.terminal_link || !i.format || i.format->format_type != kFormatTypeI) {
    w.checks.fail(where + "streaming endpoint without an AS_GENERAL and a type I format descriptor");
    return;
  }
  const AudioEntity* terminal = find_entity(w.config, *i.terminal_link);
  const Endpoint* iso = nullptr;
  for (const auto& e : i.endpoints) {
    // When several endpoints are isochronous, the last one is the one checked.
    if ((e.attributes & kTransferTypeMask) == kIsochronous) iso = &e;
  }
  if (iso == nullptr) {
    w.checks.fail(where + "no isochronous endpoint");
    return;
  }
  if (!iso->audio_general) w.checks.fail(where + "no class-specific endpoint descriptor");
  // An OUT endpoint carries audio into the function, so its link must be an input terminal; an IN
  // endpoint's link must be an output terminal.
  const bool out = (iso->address & kEndpointDirIn) == 0;
  const uint8_t wanted = out ? kAcInputTerminal : kAcOutputTerminal;
  if (terminal == nullptr || terminal->subtype != wanted || terminal->terminal_type != kTerminalUsbStreaming) {
    w.checks.fail(where + "bTerminalLink " + std::to_string(*i.terminal_link) + " is no USB streaming " +
                  (out ? "input" : "output") + " terminal");
  }
  const AudioFormat& f = *i.format;
  // A zero rate, such as a continuous range starting at zero, also counts as unusable.
  if (f.rates.empty() || std::find(f.rates.begin(), f.rates.end(), 0u) != f.rates.end()) {
    w.checks.fail(where + "no usable sampling frequency");
    return;
  }
  const uint32_t fastest = *std::max_element(f.rates.begin(), f.rates.end());
  // Takes the samples per 1 ms frame, rounded up, times channels and subframe bytes. For stereo
  // with 2-byte subframes, 44100 Hz gives 45 × 2 × 2 = 180 bytes and 48000 Hz gives 48 × 4 = 192.
  const uint32_t needed = (fastest + kFramesPerSecond - 1) / kFramesPerSecond * f.channels * f.subframe_size;
  if (iso->max_packet_size < needed) {
    w.checks.fail(where + "wMaxPacketSize " + std::to_string(iso->max_packet_size) + " below the " +
                  std::to_string(needed) + " bytes of a frame at " + std::to_string(fastest) + " Hz");
  }
}

}  // namespace

// Requires w.interface to point at the alternate setting being walked. A descriptor of at most two
// bytes has no subtype byte to dispatch on.
void parse_audio_interface_descriptor(std::span<const uint8_t> d, AudioWalk& w) {
  if (d.size() <= kSubtype) {
    w.checks.fail("class-specific interface descriptor without a subtype");
    return;
  }
  if (w.interface->interface_subclass == kSubclassAudioControl) {
    control_descriptor(d, w);
  } else if (w.interface->interface_subclass == kSubclassAudioStreaming) {
    streaming_descriptor(d, w);
  } else {
    w.checks.fail("class-specific descriptor in audio interface of subclass " +
                  std::to_string(w.interface->interface_subclass));
  }
}

// Requires w.endpoint to be the endpoint this descriptor follows. Only EP_GENERAL is accepted, and
// it sets the flag that check_stream requires.
void parse_audio_endpoint_descriptor(std::span<const uint8_t> d, AudioWalk& w) {
  if (too_short(d, kEndpointGeneralSize, "class-specific endpoint descriptor", w.checks)) return;
  if (d[kSubtype] != kEpGeneral) {
    w.checks.fail("class-specific endpoint descriptor of subtype " + std::to_string(d[kSubtype]));
    return;
  }
  w.endpoint->audio_general = true;
  w.config.printed.push_back({4,
                              "AudioStreaming Endpoint Descriptor:",
                              {field("bLength", d[0]),
                               field("bDescriptorType", d[1]),
                               {"bDescriptorSubtype", "1 (EP_GENERAL)", 0},
                               {"bmAttributes", hex(d[kEgAttributes], 2), 0},
                               field("bLockDelayUnits", d[kEgLockDelayUnits]),
                               field("wLockDelay", desc_le16(d, kEgLockDelay))}});
}

// Runs only when some interface has the audio class. Entity ids must be nonzero and unique, and
// each source must name a known id. Every interface in the header's collection must be an
// audio-streaming interface, and every audio-streaming interface must appear in the collection.
void check_audio_function(AudioWalk& w) {
  Configuration& c = w.config;
  const bool has_audio = std::any_of(c.interfaces.begin(), c.interfaces.end(),
                                     [](const Interface& i) { return i.interface_class == kClassAudio; });
  if (!has_audio) return;
  if (!w.control_header_seen) {
    w.checks.fail("no audio-control header");
  } else if (w.control_declared_length != w.control_length) {
    // Windows' audio class driver walks the class-specific descriptors by bLength and does not
    // hold the header's total against them, so a device with a wrong total still works there.
    w.checks.warn("audio-control header wTotalLength " + std::to_string(w.control_declared_length) + " but " +
                  std::to_string(w.control_length) + " bytes of class-specific audio-control descriptors");
  }
  std::set<uint8_t> ids;
  for (const auto& e : c.audio_entities) {
    // A duplicate id stays in the set once, so sources naming it still resolve.
    if (e.id == 0 || !ids.insert(e.id).second)
      w.checks.fail("audio entity id " + std::to_string(e.id) + " zero or used twice");
  }
  for (const auto& e : c.audio_entities) {
    for (uint8_t s : e.sources) {
      if (!ids.contains(s))
        w.checks.fail("audio entity " + std::to_string(e.id) + " takes its input from missing entity " +
                      std::to_string(s));
    }
  }
  for (uint8_t n : c.streaming_interfaces) {
    const bool found = std::any_of(c.interfaces.begin(), c.interfaces.end(), [n](const Interface& i) {
      return i.number == n && i.interface_class == kClassAudio && i.interface_subclass == kSubclassAudioStreaming;
    });
    if (!found)
      w.checks.fail("audio-control header names interface " + std::to_string(n) +
                    ", which is no audio-streaming interface");
  }
  for (const auto& i : c.interfaces) {
    if (i.interface_class != kClassAudio || i.interface_subclass != kSubclassAudioStreaming) continue;
    // Only alternate 0 is tested against the collection, so each interface number is reported at
    // most once rather than once per alternate.
    if (i.alternate == 0 && std::find(c.streaming_interfaces.begin(), c.streaming_interfaces.end(), i.number) ==
                                c.streaming_interfaces.end()) {
      w.checks.fail("audio-streaming interface " + std::to_string(i.number) +
                    " is not in the audio-control header's collection");
    }
    // Alternates without endpoints, such as a zero-bandwidth alternate 0, are not checked as
    // streams.
    if (!i.endpoints.empty()) check_stream(i, w);
  }
}

}  // namespace vbus
